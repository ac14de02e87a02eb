#pragma once

// A web object: a named table of functions the page can call through the bridge.
// Handlers run on the main thread; they answer now or later through the request.
// FunctionBinder.h declares handlers as typed member functions; src/core/bridge/README.md shows how
// to add an object.

#include "core/bridge/FunctionTable.h"
#include "core/bridge/Responder.h"
#include "core/bridge/WebRequest.h"

#include <string>

namespace pp {

class WebObject {
public:
    virtual ~WebObject() = default;
    virtual std::string name() const = 0;
    virtual const FunctionTable& functions() const = 0;
};

}  // namespace pp
