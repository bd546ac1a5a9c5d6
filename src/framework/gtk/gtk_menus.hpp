#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace korvo::fw::gtk {

// The window system's name of a key of an accelerator ("q", "F5", "Return").
std::string gdk_key_name(const std::string& key);

using MenuClick = std::function<void(const std::string& id)>;
// Fills a GTK menu or menu bar with entries. A chosen entry's id goes to
// `on_click`, which the entries keep alive. With an accelerator group, the
// entries' accelerators are shortcuts of the window that has the group.
// `widgets`, when given, gets the entries by id. Main thread.
void fill_gtk_menu(GtkWidget* shell, const std::vector<MenuItemSpec>& items, std::shared_ptr<MenuClick> on_click,
                   GtkAccelGroup* accel = nullptr, std::map<std::string, GtkWidget*>* widgets = nullptr);

}  // namespace korvo::fw::gtk
