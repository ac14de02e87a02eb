// Page side of the AJAX proxy: requests of the page to remote https addresses go to the
// container's proxy path instead (`__veq_proxy_url` + host, path and query), with the same
// method, headers and body. The container forwards them with the cookies of the remote site.
// Every request of the page's own origin (its files, "_data", the proxy) carries the local
// server's session cookie, also when the page asked for `credentials: "omit"`.
(function () {
  "use strict";
  if (typeof __veq_proxy_url !== "string" || window.__veq_proxy_installed) return;
  window.__veq_proxy_installed = true;

  function proxied(url) {
    var absolute;
    try {
      absolute = new URL(url, document.baseURI);
    } catch (e) {
      return url;
    }
    if (absolute.protocol !== "https:") return url;
    return __veq_proxy_url + absolute.host + absolute.pathname + absolute.search;
  }
  window.__veq_proxied_url = proxied;

  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    var args = Array.prototype.slice.call(arguments);
    args[1] = proxied(String(url));
    return open.apply(this, args);
  };

  // Whether a URL belongs to the page's own origin, the container's local server.
  function ownOrigin(url) {
    try {
      return new URL(url, document.baseURI).origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  function proxyAddress(url) {
    return url.indexOf(__veq_proxy_url) === 0;
  }

  if (window.fetch) {
    var originalFetch = window.fetch;
    // The local server answers only requests that carry its session cookie. A request of the
    // page's own origin therefore always goes with the same-origin cookies; when the page asked
    // for none ("omit"), a proxied request tells the proxy so (header "__veq_proxy", which is
    // never forwarded), and the proxy sends no cookies to the remote site and keeps none.
    function withoutOwnCredentials(request) {
      var headers = new Headers(request.headers);
      if (proxyAddress(request.url)) headers.set("__veq_proxy", "credentials=omit");
      return new Request(request, { credentials: "same-origin", headers: headers });
    }

    window.fetch = function (input, init) {
      var isRequest = input instanceof Request;
      var url = isRequest ? input.url : String(input);
      var target = proxied(url);
      var credentials = init && init.credentials !== undefined ? init.credentials
                        : isRequest ? input.credentials : "same-origin";
      if (credentials === "omit" && ownOrigin(target)) {
        var request = isRequest ? new Request(target === url ? input : new Request(target, input), init)
                                : new Request(target, init);
        return originalFetch.call(this, withoutOwnCredentials(request));
      }
      if (target === url) return originalFetch.call(this, input, init);
      return originalFetch.call(this, isRequest ? new Request(target, input) : target, init);
    };
  }
})();
