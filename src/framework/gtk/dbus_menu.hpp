#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/window.hpp"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace korvo::fw::gtk {

// A menu tree exported over D-Bus with the com.canonical.dbusmenu protocol
// (libdbusmenu-glib's server), as tray hosts and global menu bars read it.
// Main thread only.
class DbusMenu {
public:
    DbusMenu(std::string object_path, const std::vector<MenuItemSpec>& items,
             std::function<void(const std::string& item_id)> on_click);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    const std::string& object_path() const { return path_; }
    // False when no item has that id.
    bool set_item_text(const std::string& id, const std::string& text);
    // Replaces the whole tree; the menu's readers are told its layout changed.
    void set_items(const std::vector<MenuItemSpec>& items);

private:
    void add_items(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& items);
    // An icon as the PNG bytes dbusmenu carries, encoded once per image.
    const std::string& encoded(const std::shared_ptr<const OwnedImage>& icon);
    struct EncodedIcon {
        std::weak_ptr<const OwnedImage> image;
        std::string png;
    };
    std::string path_;
    std::function<void(const std::string&)> on_click_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::string, DbusmenuMenuitem*> items_;
    std::vector<std::unique_ptr<std::string>> ids_;  // the click handlers' data
    int next_id_ = 1;
    std::map<const OwnedImage*, EncodedIcon> icons_;  // those the tree shows
    std::map<const OwnedImage*, EncodedIcon>* previous_icons_ = nullptr;  // while a new tree is built
};

}  // namespace korvo::fw::gtk
