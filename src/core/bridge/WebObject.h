#pragma once

// A web object: a named table of functions the page can call through the bridge.
// Handlers run on the main thread; they answer now or later through the request.

#include "core/bridge/WebRequest.h"

#include <functional>
#include <map>
#include <string>

namespace pp {

using WebFunction = std::function<HandlerResult(const WebRequest&)>;
using FunctionTable = std::map<std::string, WebFunction>;

class WebObject {
public:
    virtual ~WebObject() = default;
    virtual std::string name() const = 0;
    virtual const FunctionTable& functions() const = 0;
};

}  // namespace pp
