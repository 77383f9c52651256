# The version of Debian's nlohmann-json, whose headers the configuration beside this file links.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
