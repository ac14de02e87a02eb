// Page side of the Passepartout bridge. Injected at document start, before any other script.
// See docs/page-api.md for the API this file gives the web application.
(function () {
  "use strict";
  if (window.__bridge && window.__bridge.__passepartout) return;

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.allMessages;
  var callbacks = Object.create(null);
  var nextId = 1;

  function register(fn) {
    var id = "cb" + (nextId++);
    callbacks[id] = fn;
    return id;
  }

  var bridge = {
    __passepartout: true,

    // Called by the container with the answer of a call: the value is a JavaScript value
    // (number, boolean, string, object, array), or absent for an answer without a value.
    callBackWithID: function (id, value) {
      var fn = callbacks[id];
      if (!fn) return;
      try {
        if (arguments.length > 1) fn(value); else fn();
      } catch (e) {
        if (window.console) console.error("bridge callback " + id + " failed", e);
      }
    },

    // Called by the container when a callback will never be called again.
    removeCallBackWithID: function (id) {
      delete callbacks[id];
      if (typeof bridge.onCallbackRemoved === "function") bridge.onCallbackRemoved(id);
    },

    // Low level: posts one message. `parametersText` is sent as it is (normally JSON text).
    // `success`, `failure`, `extra` are functions or null. Returns the ids used.
    post: function (name, parametersText, success, failure, extra) {
      var message = { name: name };
      if (parametersText !== undefined && parametersText !== null) message.parameters = String(parametersText);
      var ids = {};
      if (success) message.success = ids.success = register(success);
      if (failure) message.failure = ids.failure = register(failure);
      if (extra) message.extraCallback = ids.extra = register(extra);
      if (!handler) throw new Error("The Passepartout bridge is not available in this page");
      // As JSON text: the container reads the same members from it, at less cost than an object.
      handler.postMessage(JSON.stringify(message));
      return ids;
    },

    // Calls "<object>.<function>" with one argument (any JSON value; omitted when undefined).
    // Returns a promise for the first success or failure answer. `options.onExtra` receives every
    // additional answer (progress, close requests); `options.onSuccess` every success answer
    // (notifications answer many times).
    call: function (name, argument, options) {
      options = options || {};
      return new Promise(function (resolve, reject) {
        var text = argument === undefined ? undefined : JSON.stringify(argument);
        bridge.post(
          name,
          text,
          function (value) {
            if (options.onSuccess) options.onSuccess(value);
            resolve(value);
          },
          function (error) { reject(error); },
          options.onExtra || (options.wantsExtra ? function () {} : null)
        );
      });
    },

    // Optional hook: called with each id the container removes.
    onCallbackRemoved: null,
  };

  var tables = {
    general: ["log", "logError", "showNotification", "openInSystemBrowser", "updateApplication", "removeCookie",
              "isInDebugMode", "isOfflineDataDisabled", "webViewDidInit", "hideSplashscreen", "closeApplication",
              "addCloseRequestHandler", "removeCloseRequestHandler", "enforceOrientation", "openAppSettings",
              "showModal", "hideModal", "getAnalyticsEnabled", "setAnalyticsEnabled", "isFirebaseAvailable",
              "openUserConsent"],
    orientation: ["lock", "unlock", "type"],
    notifications: ["registerCallback", "postNotification"],
    webview: ["open", "close"],
    update: ["updateFileList", "updateMissingFiles", "cancelCurrentRequest"],
    picture: ["getRootFolders", "getPictureCount", "getItems", "loadImage", "loadScaledImage",
              "loadScaledImageWithExtendedData", "loadUnscaledImage", "checkImage", "importImage", "retainImage",
              "setRetainedImages", "releaseImage", "getRetainedImageContexts", "getRetainedImageInfo",
              "presentOpenPanel", "removeFolder", "watchFolder"],
    text: ["renderHTML", "renderPreviewHTML", "getFonts"],
    project: ["writeProjectExport", "writeZarnuProjectExport", "readProjectExport"],
    file: ["uri", "listFiles", "listDirs", "isFile", "isDir", "remove", "readText", "writeText", "downloadFile",
           "uploadFile", "cancelTransfer", "getLocalBaseURL", "readBinary", "openFilePanel"],
  };

  var osx = window._osx || {};
  Object.keys(tables).forEach(function (object) {
    var wrappers = osx[object] || {};
    tables[object].forEach(function (fn) {
      // _osx.<object>.<function>(argument, options) -> Promise
      wrappers[fn] = function (argument, options) { return bridge.call(object + "." + fn, argument, options); };
    });
    osx[object] = wrappers;
  });

  window.__bridge = bridge;
  window._osx = osx;
})();
