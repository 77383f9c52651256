# Writes Emscripten's modularised glue (GLUE) as an ES module (OUT): the page and the AudioWorklet,
# whose scripts are modules, import its factory. (Emscripten 3.1.6's own ES-module output cannot
# also run under Node, which the library's tests use.)
file(READ ${GLUE} glue)
file(WRITE ${OUT} "${glue}\nexport default createRykModule;\n")
