// Menu shortcuts come after the page: real key presses (xdotool, through the runner's relay) reach
// the page first; a shortcut fires only for a key the page did not consume, and a plain key never
// fires while a text field has focus.
var actions = [];
var keydowns = [];
// The container asks for every item's properties once it has built the menu and its shortcuts.
var asked = [];
window.ovk = { osx: { menu: {
  itemProperties: function (id) { asked.push(id); return JSON.stringify({ enabled: true }); },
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
  function count(id) { return actions.filter(function (a) { return a === id; }).length; }
  async function pressAndSee(args, key) {
    var before = keydowns.length;
    press(args);
    await e2e.waitFor(function () { return keydowns.slice(before).indexOf(key) >= 0; }, 5000, "keydown " + key);
  }
  // A key that fires a menu item: the page sees the key, then the container calls the item back.
  async function pressAndFire(args, key, id) {
    var fired = count(id);
    await pressAndSee(args, key);
    await e2e.waitFor(function () { return count(id) > fired; }, 5000, "the menu item " + id);
  }
  // Keys are handled one after the other, so once Ctrl+E has come back as its menu item, every
  // key pressed before it has been handled to the end, and whatever it fired has arrived.
  async function settle() { await pressAndFire("key ctrl+e", "Control+e", "keys.ctrl"); }

  await e2e.waitFor(function () { return asked.indexOf("keys.consumed") >= 0; }, 15000, "the menu");
  press("search --sync --onlyvisible --name Keys windowfocus --sync");  // the window's title
  await e2e.waitFor(function () { return document.hasFocus(); }, 10000, "the focused window");

  // In the text field: plain keys are text, never menu shortcuts.
  field.focus();
  press("type --delay 60 kick");
  await e2e.waitFor(function () { return field.value === "kick"; }, 5000, "the typed text").catch(function () {});
  check("typed text", field.value === "kick", field.value);
  check("page saw the letters", ["k", "i", "c"].every(function (k) { return keydowns.indexOf(k) >= 0; }), keydowns);
  await pressAndSee("key BackSpace", "Backspace");
  await e2e.waitFor(function () { return field.value === "kic"; }, 5000, "the edited field").catch(function () {});
  check("backspace edits the field", field.value === "kic", field.value);
  await pressAndSee("key Escape", "Escape");

  // A Ctrl shortcut the page does not consume fires, after the page saw it.
  await settle();
  check("no menu action from plain keys in the field, Ctrl shortcut fires", actions.join() === "keys.ctrl", actions);
  // One the page consumes does not.
  await pressAndSee("key ctrl+g", "Control+g");
  await settle();
  check("consumed Ctrl shortcut does not fire", actions.join() === "keys.ctrl,keys.ctrl", actions);
  await pressAndSee("key ctrl+q", "Control+q");
  await settle();

  // Outside a text field the plain keys are the menu's.
  field.blur();
  document.getElementById("outside").focus();
  actions = [];
  await pressAndFire("key k", "k", "keys.plain");
  await pressAndFire("key Escape", "Escape", "keys.escape");
  await pressAndFire("key BackSpace", "Backspace", "keys.backspace");
  check("plain shortcuts outside a field", actions.join() === "keys.plain,keys.escape,keys.backspace", actions);
});
