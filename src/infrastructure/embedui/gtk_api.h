#pragma once

// GTK is loaded only when the window indicator is made. Linked in, its sixty-odd libraries would
// be loaded and relocated at every start, and their pages kept resident, by an agent that shows
// no window (the console form) as much as by one that does. Private to this adapter: its GTK code
// includes this first and gtk_calls.h last, and nothing else includes either.

// The casts of the GTK macros stay plain casts, so that only the functions listed below are used.
#define G_DISABLE_CAST_CHECKS
#include <gtk/gtk.h>

#include <string>

#define TARVELO_GTK_FUNCTIONS(X)         \
  X(g_free)                              \
  X(g_idle_add)                          \
  X(g_list_foreach)                      \
  X(g_list_free)                         \
  X(g_main_context_invoke_full)          \
  X(g_object_ref)                        \
  X(g_object_unref)                      \
  X(g_signal_connect_data)               \
  X(g_type_check_instance_is_a)          \
  X(gtk_container_add)                   \
  X(gtk_container_get_children)          \
  X(gtk_init_check)                      \
  X(gtk_label_get_text)                  \
  X(gtk_label_get_type)                  \
  X(gtk_main)                            \
  X(gtk_main_quit)                       \
  X(gtk_message_dialog_get_message_area) \
  X(gtk_message_dialog_get_type)         \
  X(gtk_message_dialog_new)              \
  X(gtk_scrolled_window_new)             \
  X(gtk_text_buffer_get_bounds)          \
  X(gtk_text_buffer_get_text)            \
  X(gtk_text_buffer_insert_at_cursor)    \
  X(gtk_text_view_get_buffer)            \
  X(gtk_text_view_new)                   \
  X(gtk_text_view_set_editable)          \
  X(gtk_widget_destroy)                  \
  X(gtk_widget_show_all)                 \
  X(gtk_window_close)                    \
  X(gtk_window_group_add_window)         \
  X(gtk_window_group_new)                \
  X(gtk_window_list_toplevels)           \
  X(gtk_window_new)                      \
  X(gtk_window_set_default_size)         \
  X(gtk_window_set_title)

namespace tarvelo::embedui {

struct GtkApi {
#define TARVELO_GTK_FIELD(name) decltype(&::name) name;
  TARVELO_GTK_FUNCTIONS(TARVELO_GTK_FIELD)
#undef TARVELO_GTK_FIELD
};

struct GtkLoad {
  const GtkApi* api = nullptr;  // null when GTK cannot be loaded or lacks one of the functions
  std::string error;            // why not: "can't load GTK: ..."
};

// GTK's functions, loaded on the first call (from any thread). Every later call returns the same
// answer.
const GtkLoad& LoadGtk();

// What LoadGtk loaded, for the calls of gtk_calls.h: set by the first LoadGtk that succeeds.
extern const GtkApi* gtk_api;

}  // namespace tarvelo::embedui
