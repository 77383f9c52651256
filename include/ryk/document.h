// A JSON document the library reads and hands back, held opaquely: a model file's document, a model
// file's "metadata" object, a model's description. The library's JSON parser stays out of this
// interface; text() gives the document as JSON text for any parser to read.
// A Document never changes once made, so copies share one value and may be read from any thread.
#pragma once

#include <memory>
#include <string>

namespace ryk {

class Document {
  public:
    Document(); // JSON null
    // The document as compact JSON text (no spaces, keys in sorted order, numbers that read back as the
    // same doubles): parse_model_text() of this text gives the same document.
    std::string text() const;
    bool is_null() const;

  private:
    struct Value;
    friend struct DocumentAccess; // the library's side: src/runtime/document.h
    std::shared_ptr<const Value> value;
};

} // namespace ryk
