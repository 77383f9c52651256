// ryk::Document: an immutable JSON value behind a shared pointer (null pointer: JSON null).
#include "runtime/document.h"

namespace ryk {

Document::Document() = default;

std::string Document::text() const
{
    return json_of(*this).dump();
}

bool Document::is_null() const
{
    return json_of(*this).is_null();
}

} // namespace ryk
