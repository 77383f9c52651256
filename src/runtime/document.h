// The library's side of ryk::Document: the JSON value inside it, and a Document made of one. Only
// the library's sources include this; the public headers never name the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <ryk/document.h>

namespace ryk {

struct Document::Value {
    nlohmann::json json;
};

struct DocumentAccess {
    static Document make(nlohmann::json json)
    {
        Document document;
        document.value = std::make_shared<const Document::Value>(Document::Value{std::move(json)});
        return document;
    }
    // A null JSON value for a null Document; the reference lives as long as `document` does.
    static const nlohmann::json& json(const Document& document)
    {
        static const nlohmann::json null;
        return document.value ? document.value->json : null;
    }
};

inline Document make_document(nlohmann::json json)
{
    return DocumentAccess::make(std::move(json));
}

inline const nlohmann::json& json_of(const Document& document)
{
    return DocumentAccess::json(document);
}

} // namespace ryk
