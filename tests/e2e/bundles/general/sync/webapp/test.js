// Drives every "general" and "orientation" function and the bridge's error paths.
e2e.finish(async function () {
  var check = e2e.check, expect = e2e.expectAnswer, call = e2e.call;

  // Injected values.
  check("os", __bridge.os === "osx", __bridge.os);
  check("shortVersion", __bridge.shortVersion === "2.1", __bridge.shortVersion);
  check("buildNumber", __bridge.buildNumber === "57", __bridge.buildNumber);
  check("locale", typeof __bridge.locale === "string" && __bridge.locale.length > 0, __bridge.locale);
  check("getProxyURL", __bridge.getProxyURL === location.origin + "/__veq_proxy/", __bridge.getProxyURL);
  check("__veq_proxy_url", __veq_proxy_url === __bridge.getProxyURL, __veq_proxy_url);
  check("isNetworkReachable", typeof __bridge.isNetworkReachable === "boolean", __bridge.isNetworkReachable);
  check("connectionType", ["NONE", "UNKNOWN", "CELL", "WIFI"].indexOf(__bridge.connectionType) >= 0, __bridge.connectionType);
  // The stamp of the installed (here: the shipped) file map, recorded at start-up.
  var shippedMap = await (await fetch("/_data/ovk-filemap.json", { cache: "no-store" })).json();
  check("currentTimeStamp", typeof shippedMap.ts === "number" && __bridge.currentTimeStamp === shippedMap.ts,
        [__bridge.currentTimeStamp, shippedMap.ts]);
  check("canReadWriteProjectExports", __bridge.canReadWriteProjectExports === true);
  check("canReadWriteZarnuProjectExports", __bridge.canReadWriteZarnuProjectExports === true);
  check("print hook", String(window.print).indexOf("VQPrintNotification") >= 0, String(window.print));
  check("user agent", navigator.userAgent === "veqosx.default.org.passepartout.E2E/2.1.57", navigator.userAgent);

  // "general", every function.
  await expect("log", "general.log", JSON.stringify("hello from e2e"), "none");
  await expect("logError", "general.logError", JSON.stringify("an error text"), "none");
  await expect("toast", "general.showNotification", JSON.stringify({ message: "toast", duration: 0.2, type: "toast" }), "none");
  await expect("banner", "general.showNotification", JSON.stringify({ message: "banner", duration: 1, type: "banner" }), "none");
  await expect("badge", "general.showNotification", JSON.stringify({ message: "3", duration: 1, type: "badge" }), "none");
  await expect("unknown type", "general.showNotification", JSON.stringify({ message: "x", duration: 1, type: "popup" }), "failure", 12);
  await expect("no duration", "general.showNotification", JSON.stringify({ message: "x", type: "toast" }), "failure", 12);
  await expect("open invalid URL", "general.openInSystemBrowser", JSON.stringify("not a url"), "none");
  await expect("updateApplication", "general.updateApplication", undefined, "none");
  await expect("removeCookie", "general.removeCookie", JSON.stringify({ url: "https://example.org/", name: "a" }), "none");
  await expect("removeCookie without name", "general.removeCookie", JSON.stringify({ url: "https://example.org/" }), "failure", 12);
  await expect("isInDebugMode", "general.isInDebugMode", undefined, "success", false);
  await expect("isOfflineDataDisabled", "general.isOfflineDataDisabled", undefined, "success", false);
  await expect("webViewDidInit", "general.webViewDidInit", undefined, "none");
  await expect("hideSplashscreen", "general.hideSplashscreen", undefined, "none");
  await expect("enforceOrientation", "general.enforceOrientation", "abc", "none");
  await expect("openAppSettings", "general.openAppSettings", undefined, "none");
  await expect("showModal", "general.showModal", JSON.stringify("Working"), "none");
  await expect("hideModal", "general.hideModal", undefined, "none");
  await expect("hideModal twice", "general.hideModal", undefined, "none");
  await expect("getAnalyticsEnabled", "general.getAnalyticsEnabled", undefined, "success", false);
  await expect("setAnalyticsEnabled", "general.setAnalyticsEnabled", "true", "none");
  await expect("isFirebaseAvailable", "general.isFirebaseAvailable", undefined, "success", false);
  var consent = await expect("openUserConsent", "general.openUserConsent", undefined, "success");
  check("openUserConsent has no value", consent.hasValue === false, consent);

  // Close-request handlers: the id comes back, the callbacks stay until the handler is removed.
  var handler = await call("general.addCloseRequestHandler", undefined, { extra: true, keep: true });
  await e2e.waitFor(function () { return handler.outcome !== "none"; }, 5000, "close handler id");
  check("handler id is a number", typeof handler.value === "number", handler.value);
  check("handler ids stay", !e2e.removed.has(handler.ids.success), handler.ids);
  await expect("remove handler", "general.removeCloseRequestHandler", JSON.stringify(String(handler.value)), "success");
  await e2e.waitFor(function () { return e2e.removed.has(handler.ids.extra); }, 5000, "removal of the handler's extra id");
  await expect("remove handler again", "general.removeCloseRequestHandler", JSON.stringify(String(handler.value)), "failure", 12);

  // "orientation".
  await expect("lock", "orientation.lock", JSON.stringify("portrait"), "failure", 1);
  await expect("unlock", "orientation.unlock", undefined, "none");
  await expect("type", "orientation.type", undefined, "failure", 1);

  // Bridge errors.
  await expect("unknown object", "nothing.log", undefined, "none");
  await expect("unknown function", "general.nothing", undefined, "none");
  await expect("missing parameters", "general.log", undefined, "failure", 12);
  await expect("undecodable record", "general.showNotification", "{not json", "failure", 12);
  await expect("several MiB", "general.log", JSON.stringify("x".repeat(4 * 1024 * 1024)), "none", undefined);
  // Malformed names and bodies are dropped without callbacks being created: nothing may answer.
  var answered = false;
  __bridge.post("general", undefined, function () { answered = true; }, function () { answered = true; });
  __bridge.post("general.log.twice", undefined, function () { answered = true; }, function () { answered = true; });
  window.webkit.messageHandlers.allMessages.postMessage({ name: 42 });
  window.webkit.messageHandlers.allMessages.postMessage("just a string");
  await e2e.sleep(300);
  check("malformed messages answer nothing", answered === false);

  // A message posted as an object (the page-side bridge posts JSON text) is answered the same way.
  // The ids come from a dropped message, which leaves its callbacks registered.
  var objectAnswer = new Promise(function (resolve) {
    var ids = __bridge.post("general", undefined, resolve, null);
    window.webkit.messageHandlers.allMessages.postMessage({ name: "general.isFirebaseAvailable", success: ids.success });
  });
  var objectValue = await Promise.race([objectAnswer, e2e.sleep(5000).then(function () { return "no answer"; })]);
  check("message posted as an object", objectValue === false, String(objectValue));

  // Every call through the promise API settles, also when the container only removes its
  // callbacks: names the container does not offer reject, functions that answer nothing resolve.
  async function settled(promise) {
    var timeout = e2e.sleep(5000).then(function () { return { state: "pending" }; });
    return Promise.race([
      promise.then(function (value) { return { state: "resolved", value: value }; },
                   function (error) { return { state: "rejected", error: error }; }),
      timeout]);
  }
  var unknownObject = await settled(__bridge.call("nothing.log", "x"));
  check("unknown object rejects", unknownObject.state === "rejected" && unknownObject.error.name === "BridgeCallNotAnswered",
        unknownObject);
  var unknownFunction = await settled(__bridge.call("general.nothing"));
  check("unknown function rejects", unknownFunction.state === "rejected" &&
        unknownFunction.error.name === "BridgeCallNotAnswered", unknownFunction);
  check("project is offered", _osx.project && typeof _osx.project.writeProjectExport === "function" &&
        typeof _osx.project.writeZarnuProjectExport === "function" &&
        typeof _osx.project.readProjectExport === "function", Object.keys(_osx));
  var quiet = await settled(_osx.general.log("a call that answers nothing"));
  check("function without answer resolves", quiet.state === "resolved" && quiet.value === undefined, quiet);
  var failed = await settled(_osx.general.showNotification({ message: "x", type: "toast" }));
  check("failure still rejects with its code", failed.state === "rejected" && failed.error === 12, failed);
  var throwingListener = await settled(_osx.general.isFirebaseAvailable(undefined, {
    onSuccess: function () { throw new Error("listener throws"); } }));
  check("a throwing onSuccess still resolves", throwingListener.state === "resolved" && throwingListener.value === false,
        throwingListener);

  // One batch of answers: the observer's answer, then the removals of the posting call. Page code
  // that throws on the way (a throwing observer, a throwing removal hook, a page wrapper around
  // callBackWithID that throws) must not drop the answers behind it, and they keep their order.
  var events = [];
  var observer = await call("notifications.registerCallback", JSON.stringify("E2E-BATCH"), { keep: true });
  var originalCallBack = __bridge.callBackWithID;
  var recordRemoval = __bridge.onCallbackRemoved;
  __bridge.callBackWithID = function (id) {
    if (id === observer.ids.success) events.push("notified");
    originalCallBack.apply(__bridge, arguments);
    throw new Error("page wrapper throws");
  };
  __bridge.onCallbackRemoved = function (id) {
    recordRemoval(id);
    events.push("removed " + id);
    throw new Error("removal hook throws");
  };
  var poster = __bridge.post("notifications.postNotification", JSON.stringify("E2E-BATCH"),
                             function () { events.push("poster answered"); }, function () { events.push("poster failed"); });
  try {
    await e2e.waitFor(function () { return e2e.removed.has(poster.success) && e2e.removed.has(poster.failure); }, 5000,
                      "removals behind a throwing answer");
  } catch (e) {
    check("batch survives throwing page code", false, events);
  }
  __bridge.callBackWithID = originalCallBack;
  __bridge.onCallbackRemoved = recordRemoval;
  check("batch order", JSON.stringify(events) === JSON.stringify(
    ["notified", "removed " + poster.success, "removed " + poster.failure]), events);
  check("observer answered once", observer.answers === 1, observer);

  // The consent observer and the bridge keep working after all of that.
  await expect("still alive", "general.isFirebaseAvailable", undefined, "success", false);
});
