/*
 * Cuts a WebKit context menu down in place to an allow list of stock actions and collects the log
 * names of the kept entries. keptEntryName maps each stock action either to its log name or to
 * nullopt for removal. filterInto walks one menu level: it removes unmapped items, submenus left
 * empty after filtering, and separators that would lead, double up or trail. filterContextMenu
 * owns the result vector and starts the walk at the top level; names come out depth-first in menu
 * order.
 */
#include "app/ContextMenu.h"

#include <optional>

namespace pp::app {
namespace {

// The entries kept, by the name the log shows.
std::optional<const char*> keptEntryName(WebKitContextMenuAction action, InspectorEntry inspector) {
    // Any action not listed, including navigation, new-window and custom items, falls to default
    // and is removed. Submenu items never reach this switch, because filterInto handles them
    // first.
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "paste-as-plain-text";
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "input-methods";
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "unicode";
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "insert-emoji";
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return "spelling-guess";
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return "no-guesses-found";
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return "ignore-spelling";
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return "learn-spelling";
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return "ignore-grammar";
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU: return "font-menu";
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD: return "bold";
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC: return "italic";
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE: return "underline";
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE: return "outline";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "copy-link";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD: return "copy-image";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD: return "copy-image-address";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD: return "copy-video-link";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD: return "copy-audio-link";
        // Saving goes through the save panel like every download.
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return "save-link";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK: return "save-image";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK: return "save-video";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return "save-audio";
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS: return "media-controls";
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP: return "media-loop";
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY: return "media-play";
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE: return "media-pause";
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE: return "media-mute";
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN: return "video-fullscreen";
        // The inspector entry is the only one whose fate depends on the second argument.
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            if (inspector == InspectorEntry::shown) return "inspect-element";
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Names from a submenu are appended where the submenu stands, so the list keeps the order the user
// sees.
void filterInto(WebKitContextMenu* menu, InspectorEntry inspector, std::vector<std::string>& kept) {
    // Walk a copy of the list: removing an item changes the menu's own.
    std::vector<WebKitContextMenuItem*> items;
    // The pointers are copied before any removal; the loop below removes from the menu while it
    // walks this copy.
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        items.push_back(static_cast<WebKitContextMenuItem*>(node->data));
    }
    // Separators are collapsed by remembering whether the last item kept was a separator. A
    // separator is dropped at the top, and also when no kept entry stands between it and the
    // previous one.
    bool lastWasSeparator = true;  // no separator at the top
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            // Example: copy, separator, back, separator, paste. Back is removed, so the second
            // separator follows the first with nothing kept between them; the result is copy,
            // separator, paste.
            if (lastWasSeparator) {
                webkit_context_menu_remove(menu, item);
            } else {
                lastWasSeparator = true;
            }
            continue;
        }
        // A submenu is filtered first, then judged by what is left in it.
        if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
            filterInto(submenu, inspector, kept);
            // An emptied submenu is removed so that no entry opens an empty menu; a non-empty one
            // counts as kept content for the separator rule.
            if (webkit_context_menu_get_n_items(submenu) == 0) {
                webkit_context_menu_remove(menu, item);
            } else {
                lastWasSeparator = false;
            }
            continue;
        }
        // The stock action decides the item's fate. Items of a custom action fall to the default
        // case and are removed.
        const auto name = keptEntryName(webkit_context_menu_item_get_stock_action(item), inspector);
        if (!name) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        kept.emplace_back(*name);
        lastWasSeparator = false;
    }
    // No separator at the bottom.
    while (webkit_context_menu_get_n_items(menu) > 0) {
        WebKitContextMenuItem* last = webkit_context_menu_last(menu);
        if (!webkit_context_menu_item_is_separator(last)) break;
        webkit_context_menu_remove(menu, last);
    }
}

}  // namespace

// The returned names are for the log only; the menu itself has already been changed in place by
// the time this returns.
std::vector<std::string> filterContextMenu(WebKitContextMenu* menu, InspectorEntry inspector) {
    std::vector<std::string> kept;
    filterInto(menu, inspector, kept);
    return kept;
}

}  // namespace pp::app
