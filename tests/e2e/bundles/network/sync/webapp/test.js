// The page's requests in every credentials mode: its own files, "_data" and a proxied remote site
// (an HTTPS echo site started by the runner), and which cookies reach the remote site.
e2e.finish(async function () {
  var check = e2e.check;
  var echoHost = (await (await fetch("echo-host.json", { cache: "no-store" })).json()).host;
  var remote = "https://" + echoHost;
  var targets = [
    { label: "_webapp", url: "/_webapp/test.js", expect: "e2e.finish" },
    { label: "_data", url: "/_data/data/hello.json", expect: "hello from bundle.db" },
    { label: "proxied", url: remote + "/echo", expect: "\"path\": \"/echo\"" },
  ];

  function xhr(url, withCredentials) {
    return new Promise(function (resolve) {
      var request = new XMLHttpRequest();
      request.open("GET", url);
      request.withCredentials = withCredentials;
      request.onload = function () { resolve({ status: request.status, body: request.responseText }); };
      request.onerror = function () { resolve({ status: 0, body: "" }); };
      request.send();
    });
  }
  async function fetched(input, init) {
    try {
      var response = await fetch(input, init);
      return { status: response.status, body: await response.text() };
    } catch (e) {
      return { status: 0, body: String(e) };
    }
  }

  for (var i = 0; i < targets.length; i++) {
    var target = targets[i];
    var ways = [
      ["fetch omit", function () { return fetched(target.url, { credentials: "omit", cache: "no-store" }); }],
      ["fetch Request omit", function () {
        return fetched(new Request(target.url, { credentials: "omit", cache: "no-store" }));
      }],
      ["fetch Request omit, init same-origin", function () {
        return fetched(new Request(target.url, { credentials: "omit" }), { credentials: "same-origin", cache: "no-store" });
      }],
      ["fetch same-origin", function () { return fetched(target.url, { credentials: "same-origin", cache: "no-store" }); }],
      ["fetch include", function () { return fetched(target.url, { credentials: "include", cache: "no-store" }); }],
      ["XHR without credentials", function () { return xhr(target.url, false); }],
      ["XHR with credentials", function () { return xhr(target.url, true); }],
    ];
    for (var j = 0; j < ways.length; j++) {
      var answer = await ways[j][1]();
      check(target.label + " " + ways[j][0], answer.status === 200 && answer.body.indexOf(target.expect) >= 0,
            { status: answer.status, body: answer.body.slice(0, 200) });
    }
  }

  // The remote site sets a cookie; the page's usual requests carry it back (through the page's
  // cookie store and the container's jar), never the local server's session cookie.
  async function remoteCookie(path, init) {
    var answer = await fetched(remote + path, Object.assign({ cache: "no-store" }, init || {}));
    check("echo " + path + " answered", answer.status === 200, answer);
    return answer.status === 200 ? JSON.parse(answer.body).cookie : "unanswered";
  }
  await remoteCookie("/set-cookie?remote");
  var usual = await remoteCookie("/echo");
  check("remote cookie comes back", typeof usual === "string" && usual.indexOf("remote=1") >= 0, usual);
  check("session cookie stays local", typeof usual === "string" && usual.indexOf("pp_session") < 0, usual);

  // "omit" sends no cookie at all, and a cookie its answer sets is kept nowhere.
  var omitted = await remoteCookie("/echo", { credentials: "omit" });
  check("omit sends no cookies", omitted === null, omitted);
  var omittedRequest = await remoteCookie("/echo", { credentials: "omit", method: "POST", body: "x" });
  check("omit POST sends no cookies", omittedRequest === null, omittedRequest);
  await remoteCookie("/set-cookie?anonymous", { credentials: "omit" });
  var after = await remoteCookie("/echo");
  check("omit keeps no cookies", typeof after === "string" && after.indexOf("anonymous") < 0 &&
        after.indexOf("remote=1") >= 0, after);
  check("page cookie store has no anonymous cookie", document.cookie.indexOf("anonymous") < 0, document.cookie);
});
