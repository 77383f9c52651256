// A document tree read by a real XML parser (expat), for tests of the files programs write: a
// document that is not well-formed is refused, as a viewer would refuse it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ryk::test {

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text; // the character data directly inside, entities resolved
    std::vector<XmlElement> children;
};

// Throws std::runtime_error("XML line L: REASON") for a document that is not well-formed.
XmlElement parse_xml(const std::string& document);

// The elements named `name` at any depth below and including `root`, in document order.
std::vector<const XmlElement*> find_all(const XmlElement& root, const std::string& name);

} // namespace ryk::test
