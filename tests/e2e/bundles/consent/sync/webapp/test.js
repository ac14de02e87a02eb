// The user's Shotwell library is there: the container asks once the main window is shown (the
// runner's window manager watch checks that the question stands above the window, titled with the
// application's name), the test hook allows, and the catalogue's albums come. The application
// menu's photo library item asks again; refused, the albums go.
_osx.general.webViewDidInit();

e2e.finish(async function () {
  var check = e2e.check;
  function press(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  async function catalogueFolders() {
    var answer = await e2e.call("picture.getRootFolders");
    if (answer.outcome !== "success") return -1;
    return answer.value.filter(function (folder) { return String(folder.id).indexOf("VQPhotoKitSourcePrefix") === 0; })
        .length;
  }
  async function waitForFolders(predicate, what) {
    var count = -1;
    var deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      count = await catalogueFolders();
      if (predicate(count)) return count;
      await e2e.sleep(200);
    }
    check(what, false, count);
    return count;
  }

  await waitForFolders(function (count) { return count > 0; }, "the catalogue's albums once allowed");
  // The answer can be changed later, from the application menu (its shortcut, as a user would).
  press("search --sync --onlyvisible --name Consent windowfocus --sync");
  await e2e.waitFor(function () { return document.hasFocus(); }, 10000, "the focused window");
  press("key ctrl+l");
  await waitForFolders(function (count) { return count === 0; }, "no albums once refused");
});
