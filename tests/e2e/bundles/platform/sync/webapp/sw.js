// A service worker as web apps register one: it answers one address of its own.
self.addEventListener("install", function () { self.skipWaiting(); });
self.addEventListener("activate", function (event) { event.waitUntil(self.clients.claim()); });
self.addEventListener("fetch", function (event) {
  if (new URL(event.request.url).pathname.endsWith("/from-service-worker")) {
    event.respondWith(new Response("answered by the service worker"));
  }
});
