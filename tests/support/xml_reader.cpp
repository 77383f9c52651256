/*
 * Builds an element tree from expat's callbacks and searches it by name. parse_xml hands a Builder
 * to the parser; start() adds an element to the innermost open one and opens it, characters()
 * appends to its text, and end() closes it. The finished root is moved out to the caller, and
 * find_all then walks it without copying elements.
 */
#include "xml_reader.h"

#include <expat.h>

#include <memory>
#include <stdexcept>

namespace ryk::test {
namespace {

struct Builder {
    XmlElement root;
    // These pointers stay valid while vectors grow: only the innermost open element gains
    // children, and any siblings moved by that growth are already closed.
    std::vector<XmlElement*> open; // the path from the root to the element being read
};

void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& b = *static_cast<Builder*>(data);
    XmlElement element;
    element.name = name;
    // expat passes names and values alternately, ending with a null pointer, hence the step of
    // two.
    for (int i = 0; attributes[i] != nullptr; i += 2)
        element.attributes[attributes[i]] = attributes[i + 1];
    if (b.open.empty()) {
        b.root = std::move(element);
        b.open.push_back(&b.root);
    } else {
        b.open.back()->children.push_back(std::move(element));
        b.open.push_back(&b.open.back()->children.back());
    }
}

void XMLCALL end(void* data, const XML_Char*)
{
    static_cast<Builder*>(data)->open.pop_back();
}

void XMLCALL characters(void* data, const XML_Char* text, int length)
{
    auto& b = *static_cast<Builder*>(data);
    // expat may deliver one run of text in several calls, so pieces are appended. For
    // <a>x<b>y</b>z</a>, a gets "xz" and b gets "y".
    if (!b.open.empty())
        b.open.back()->text.append(text, static_cast<std::size_t>(length));
}

void collect(const XmlElement& element, const std::string& name, std::vector<const XmlElement*>& found)
{
    if (element.name == name)
        found.push_back(&element);
    // An element is recorded before its children are visited, which gives document order; matches
    // nested inside a match are found too.
    for (const XmlElement& child : element.children)
        collect(child, name, found);
}

} // namespace

XmlElement parse_xml(const std::string& document)
{
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                              XML_ParserFree);
    Builder builder;
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), characters);
    // The final 1 marks this as the last piece of input, so an element left open at the end is an
    // error rather than a wait for more data.
    if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_ERROR)
        throw std::runtime_error("XML line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                                 XML_ErrorString(XML_GetErrorCode(parser.get())));
    return std::move(builder.root);
}

// The result points into root, so root must outlive it and stay unmodified.
std::vector<const XmlElement*> find_all(const XmlElement& root, const std::string& name)
{
    std::vector<const XmlElement*> found;
    collect(root, name, found);
    return found;
}

} // namespace ryk::test
