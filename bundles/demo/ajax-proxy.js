// Page side of the AJAX proxy: requests of the page to remote https addresses go to the
// container's proxy path instead (`__veq_proxy_url` + host, path and query), with the same
// method, headers and body. The container forwards them with the cookies of the remote site.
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

  if (window.fetch) {
    var originalFetch = window.fetch;
    window.fetch = function (input, init) {
      if (typeof input === "string" || input instanceof URL) {
        return originalFetch.call(this, proxied(String(input)), init);
      }
      if (input instanceof Request) {
        var target = proxied(input.url);
        if (target !== input.url) return originalFetch.call(this, new Request(target, input), init);
      }
      return originalFetch.call(this, input, init);
    };
  }
})();
