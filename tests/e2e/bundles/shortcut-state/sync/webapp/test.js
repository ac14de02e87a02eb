// A shortcut acts on the page's state at the moment it is pressed, not on what the menu showed when
// it last opened: "Save" is disabled while nothing changed, an edit enables it, and Ctrl+S saves
// right away, without the Project menu ever being opened. Real keys, through the runner's relay.
var edited = false;
var actions = [];
var asked = [];
window.ovk = { osx: { menu: {
  itemProperties: function (id) {
    asked.push(id);
    if (id === "project.save") return JSON.stringify({ title: "Save Project", enabled: edited });
    return JSON.stringify({ enabled: true });
  },
  action: function (id) {
    actions.push(id);
    if (id === "project.save") edited = false;
  },
} } };
_osx.general.webViewDidInit();

e2e.finish(async function () {
  var check = e2e.check;
  var field = document.getElementById("field");
  field.addEventListener("input", function () { edited = true; });
  function press(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  function count(id) { return actions.filter(function (a) { return a === id; }).length; }
  // Keys are handled one after the other: once Ctrl+E has come back as its menu item, whatever
  // the keys before it did has arrived.
  async function settle() {
    var marks = count("project.mark");
    press("key ctrl+e");
    await e2e.waitFor(function () { return count("project.mark") > marks; }, 5000, "the menu item project.mark");
  }

  await e2e.waitFor(function () { return asked.indexOf("project.save") >= 0; }, 15000, "the menu");
  press("search --sync --onlyvisible --name Shortcut windowfocus --sync");
  await e2e.waitFor(function () { return document.hasFocus(); }, 10000, "the focused window");

  // Nothing changed yet: Ctrl+S does nothing.
  press("key ctrl+s");
  await settle();
  check("no save before an edit", count("project.save") === 0, actions);

  // An edit, typed: Ctrl+S saves at once.
  field.focus();
  press("type --delay 60 x");
  await e2e.waitFor(function () { return edited; }, 5000, "the edit");
  press("key ctrl+s");
  await e2e.waitFor(function () { return count("project.save") === 1; }, 5000, "the save").catch(function () {});
  check("Ctrl+S saves after an edit", count("project.save") === 1, actions);

  // Saved: nothing to save until the next edit.
  press("key ctrl+s");
  await settle();
  check("no second save without an edit", count("project.save") === 1, actions);
});
