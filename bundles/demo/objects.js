// Page side of the Passepartout bridge. Injected at document start, before any other script.
// See docs/page-api.md for the API this file gives the web application.
(function () {
  "use strict";
  if (window.__bridge && window.__bridge.__passepartout) return;

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.allMessages;
  var callbacks = Object.create(null);
  // id → what to do when the container removes the id (settling a call's promise).
  var removals = Object.create(null);
  var nextId = 1;

  function register(fn) {
    var id = "cb" + (nextId++);
    callbacks[id] = fn;
    return id;
  }

  function report(what, error) {
    if (window.console) console.error(what, error);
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
        report("bridge callback " + id + " failed", e);
      }
    },

    // Called by the container when a callback will never be called again. The container sends
    // several answers in one script: nothing here may throw, or the answers behind it are lost.
    removeCallBackWithID: function (id) {
      var removal = removals[id];
      delete callbacks[id];
      delete removals[id];
      if (removal) {
        try {
          removal();
        } catch (e) {
          report("bridge removal " + id + " failed", e);
        }
      }
      if (typeof bridge.onCallbackRemoved === "function") {
        try {
          bridge.onCallbackRemoved(id);
        } catch (e) {
          report("bridge onCallbackRemoved " + id + " failed", e);
        }
      }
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
    // (notifications answer many times). The promise always settles: when the container removes
    // the call's callbacks without an answer, a function of the tables (one that answers nothing
    // on success, such as "general.log") resolves with undefined, and a name the container does
    // not offer rejects with a BridgeCallNotAnswered error.
    call: function (name, argument, options) {
      options = options || {};
      return new Promise(function (resolve, reject) {
        var settled = false;
        var text = argument === undefined ? undefined : JSON.stringify(argument);
        var ids = bridge.post(
          name,
          text,
          function (value) {
            if (!settled) {
              settled = true;
              resolve(value);
            }
            if (options.onSuccess) options.onSuccess(value);
          },
          function (error) {
            if (!settled) {
              settled = true;
              reject(error);
            }
          },
          options.onExtra || (options.wantsExtra ? function () {} : null)
        );
        var unanswered = function () {
          if (settled) return;
          settled = true;
          if (offers(name)) return resolve(undefined);
          var error = new Error("The container does not answer " + name);
          error.name = "BridgeCallNotAnswered";
          reject(error);
        };
        Object.keys(ids).forEach(function (kind) { removals[ids[kind]] = unanswered; });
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
    file: ["uri", "listFiles", "listDirs", "isFile", "isDir", "remove", "readText", "writeText", "downloadFile",
           "uploadFile", "cancelTransfer", "getLocalBaseURL", "readBinary", "openFilePanel"],
    project: ["writeProjectExport", "writeZarnuProjectExport", "readProjectExport"],
  };

  // Whether "<object>.<function>" is one of the functions above.
  function offers(name) {
    var dot = name.indexOf(".");
    var functions = dot < 0 ? undefined : tables[name.slice(0, dot)];
    return Array.isArray(functions) && functions.indexOf(name.slice(dot + 1)) >= 0 &&
      name.indexOf(".", dot + 1) < 0;
  }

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
