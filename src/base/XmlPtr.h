#pragma once

// Owners for libxml2 documents and strings. Header only: include it where libxml2 is linked.

#include "base/CPtr.h"

#include <libxml/tree.h>

#include <memory>

namespace pp {

using XmlDocumentPtr = CPtr<xmlDoc, xmlFreeDoc>;

// xmlFree is a variable holding the allocator's release function, so it takes a deleter of its own.
struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

}  // namespace pp
