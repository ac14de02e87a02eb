// Menu shortcuts come after the page: real key presses (xdotool, through the runner's relay) reach
// the page first; a shortcut fires only for a key the page did not consume, and a plain key never
// fires while a text field has focus.
var actions = [];
var keydowns = [];
window.ovk = { osx: { menu: {
  itemProperties: function () { return JSON.stringify({ enabled: true }); },
  action: function (id) { actions.push(id); },
} } };
document.addEventListener("keydown", function (event) {
  keydowns.push((event.ctrlKey ? "Control+" : "") + event.key);
  // The page uses Ctrl+G itself.
  if (event.ctrlKey && event.key === "g") event.preventDefault();
  // Ctrl+Q is the page's too: it sees it before the container's quit.
  if (event.ctrlKey && event.key === "q") event.preventDefault();
}, true);
_osx.general.webViewDidInit();

e2e.finish(async function () {
  var check = e2e.check;
  var field = document.getElementById("field");
  function press(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  async function pressAndSee(args, key) {
    var before = keydowns.length;
    press(args);
    await e2e.waitFor(function () { return keydowns.slice(before).indexOf(key) >= 0; }, 5000, "keydown " + key);
    // The key travels on to the container and back into the page when it fires a menu item.
    await e2e.sleep(700);
  }

  await e2e.sleep(1000);  // the menu is built once the page reported its start
  press("search --sync --onlyvisible --name Keys windowfocus --sync");  // the window's title
  await e2e.sleep(500);

  // In the text field: plain keys are text, never menu shortcuts.
  field.focus();
  press("type --delay 60 kick");
  await e2e.waitFor(function () { return field.value === "kick"; }, 5000, "the typed text").catch(function () {});
  check("typed text", field.value === "kick", field.value);
  check("page saw the letters", ["k", "i", "c"].every(function (k) { return keydowns.indexOf(k) >= 0; }), keydowns);
  await pressAndSee("key BackSpace", "Backspace");
  check("backspace edits the field", field.value === "kic", field.value);
  await pressAndSee("key Escape", "Escape");
  check("no menu action from plain keys in the field", actions.length === 0, actions);

  // A Ctrl shortcut the page does not consume fires, after the page saw it; one it consumes does not.
  await pressAndSee("key ctrl+e", "Control+e");
  check("Ctrl shortcut fires", actions.join() === "keys.ctrl", actions);
  await pressAndSee("key ctrl+g", "Control+g");
  check("consumed Ctrl shortcut does not fire", actions.indexOf("keys.consumed") < 0, actions);
  await pressAndSee("key ctrl+q", "Control+q");

  // Outside a text field the plain keys are the menu's.
  field.blur();
  document.getElementById("outside").focus();
  actions = [];
  await pressAndSee("key k", "k");
  await pressAndSee("key Escape", "Escape");
  await pressAndSee("key BackSpace", "Backspace");
  check("plain shortcuts outside a field", actions.join() === "keys.plain,keys.escape,keys.backspace", actions);
});
