#include "core/bridge/TopFrameSeal.h"

#include "base/Random.h"
#include "base/Text.h"

namespace pp {

TopFrameSeal::TopFrameSeal() : m_secret(randomHex(24)) {}

std::string TopFrameSeal::script() const {
    // The functions it needs are taken before the page runs, so that nothing the page replaces
    // later sees the secret. The handler's own postMessage stays reachable from other frames only,
    // which have their own copy of it, and those messages lack the secret.
    return R"JS((function () {
  "use strict";
  var namespace = window.webkit && window.webkit.messageHandlers;
  var handler = namespace && namespace.allMessages;
  if (!handler) return;
  var prototype = Object.getPrototypeOf(handler);
  var post = prototype.postMessage;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var secret = ")JS" +
           m_secret + R"JS(";
  Object.defineProperty(prototype, "postMessage", {
    value: function postMessage(message) {
      var text = typeof message === "string" ? message : stringify(message);
      apply(post, this, [secret + (typeof text === "string" ? text : "")]);
    },
    writable: false, configurable: false, enumerable: true
  });
})();
)JS";
}

std::optional<std::string_view> TopFrameSeal::open(std::string_view posted) const {
    if (posted.size() < m_secret.size()) return std::nullopt;
    if (!equalsInConstantTime(posted.substr(0, m_secret.size()), m_secret)) return std::nullopt;
    return posted.substr(m_secret.size());
}

}  // namespace pp
