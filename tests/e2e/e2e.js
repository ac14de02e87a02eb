// Helpers for the end-to-end pages: every call is checked for its answer and for the removal of
// each callback id it sent. The result goes to the container's log ("E2E-RESULT ...") and the page
// then ends the application.
(function () {
  "use strict";
  var removed = new Set();
  var failures = [];
  __bridge.onCallbackRemoved = function (id) { removed.add(id); };

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  async function waitFor(predicate, ms, what) {
    var deadline = Date.now() + (ms || 5000);
    while (!predicate()) {
      if (Date.now() > deadline) throw new Error("timeout waiting for " + what);
      await sleep(5);
    }
  }

  // Posts one message and waits until every id it sent was removed. Resolves with
  // {outcome: "success"|"failure"|"none", value, extras}.
  async function call(name, parametersText, options) {
    options = options || {};
    var result = { outcome: "none", value: undefined, extras: [], answers: 0 };
    var record = function (outcome) {
      return function (value) {
        result.answers++;
        if (result.outcome === "none") { result.outcome = outcome; result.value = value; result.hasValue = arguments.length > 0; }
      };
    };
    var ids = __bridge.post(name, parametersText, record("success"), record("failure"),
                            options.extra ? function (v) { result.extras.push(v); } : null);
    if (options.keep) { result.ids = ids; return result; }
    var list = Object.keys(ids).map(function (k) { return ids[k]; });
    await waitFor(function () { return list.every(function (id) { return removed.has(id); }); },
                  options.timeout || 5000, "removal of " + name);
    return result;
  }

  function check(label, condition, detail) {
    if (!condition) failures.push(label + (detail === undefined ? "" : " (" + JSON.stringify(detail) + ")"));
  }

  async function expectAnswer(label, name, parametersText, outcome, value) {
    var r = await call(name, parametersText);
    check(label + ": outcome", r.outcome === outcome, r);
    if (value !== undefined) check(label + ": value", JSON.stringify(r.value) === JSON.stringify(value), r.value);
    check(label + ": answered once", r.answers <= 1, r.answers);
    return r;
  }

  // `beforeClose`, when given, runs right before the page asks to close the application.
  async function finish(run, beforeClose) {
    try {
      await run();
    } catch (e) {
      failures.push("exception: " + e.message);
    }
    var verdict = failures.length === 0 ? "E2E-RESULT PASS" : "E2E-RESULT FAIL: " + failures.join("; ");
    document.getElementById("status").textContent = verdict;
    await call("general.log", JSON.stringify(verdict));
    if (beforeClose) beforeClose();
    __bridge.post("general.closeApplication");
  }

  window.e2e = { call: call, check: check, expectAnswer: expectAnswer, finish: finish, sleep: sleep,
                 waitFor: waitFor, removed: removed };
})();
