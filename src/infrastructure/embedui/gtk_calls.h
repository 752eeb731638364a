#pragma once

// Included last by the GTK code, after gtk_api.h and every other header: from here on each GTK or
// GLib function it calls, directly or through a GTK macro, is the one LoadGtk resolved.
// g_object_ref and g_signal_connect may be GLib's own macros: those of the list are replaced.

#include "infrastructure/embedui/gtk_api.h"

#undef g_free
#define g_free (::tarvelo::embedui::gtk_api->g_free)
#undef g_idle_add
#define g_idle_add (::tarvelo::embedui::gtk_api->g_idle_add)
#undef g_list_foreach
#define g_list_foreach (::tarvelo::embedui::gtk_api->g_list_foreach)
#undef g_list_free
#define g_list_free (::tarvelo::embedui::gtk_api->g_list_free)
#undef g_main_context_invoke_full
#define g_main_context_invoke_full (::tarvelo::embedui::gtk_api->g_main_context_invoke_full)
#undef g_object_ref
#define g_object_ref (::tarvelo::embedui::gtk_api->g_object_ref)
#undef g_object_unref
#define g_object_unref (::tarvelo::embedui::gtk_api->g_object_unref)
#undef g_signal_connect_data
#define g_signal_connect_data (::tarvelo::embedui::gtk_api->g_signal_connect_data)
#undef g_type_check_instance_is_a
#define g_type_check_instance_is_a (::tarvelo::embedui::gtk_api->g_type_check_instance_is_a)
#undef gtk_container_add
#define gtk_container_add (::tarvelo::embedui::gtk_api->gtk_container_add)
#undef gtk_container_get_children
#define gtk_container_get_children (::tarvelo::embedui::gtk_api->gtk_container_get_children)
#undef gtk_init_check
#define gtk_init_check (::tarvelo::embedui::gtk_api->gtk_init_check)
#undef gtk_label_get_text
#define gtk_label_get_text (::tarvelo::embedui::gtk_api->gtk_label_get_text)
#undef gtk_label_get_type
#define gtk_label_get_type (::tarvelo::embedui::gtk_api->gtk_label_get_type)
#undef gtk_main
#define gtk_main (::tarvelo::embedui::gtk_api->gtk_main)
#undef gtk_main_quit
#define gtk_main_quit (::tarvelo::embedui::gtk_api->gtk_main_quit)
#undef gtk_message_dialog_get_message_area
#define gtk_message_dialog_get_message_area (::tarvelo::embedui::gtk_api->gtk_message_dialog_get_message_area)
#undef gtk_message_dialog_get_type
#define gtk_message_dialog_get_type (::tarvelo::embedui::gtk_api->gtk_message_dialog_get_type)
#undef gtk_message_dialog_new
#define gtk_message_dialog_new (::tarvelo::embedui::gtk_api->gtk_message_dialog_new)
#undef gtk_scrolled_window_new
#define gtk_scrolled_window_new (::tarvelo::embedui::gtk_api->gtk_scrolled_window_new)
#undef gtk_text_buffer_get_bounds
#define gtk_text_buffer_get_bounds (::tarvelo::embedui::gtk_api->gtk_text_buffer_get_bounds)
#undef gtk_text_buffer_get_text
#define gtk_text_buffer_get_text (::tarvelo::embedui::gtk_api->gtk_text_buffer_get_text)
#undef gtk_text_buffer_insert_at_cursor
#define gtk_text_buffer_insert_at_cursor (::tarvelo::embedui::gtk_api->gtk_text_buffer_insert_at_cursor)
#undef gtk_text_view_get_buffer
#define gtk_text_view_get_buffer (::tarvelo::embedui::gtk_api->gtk_text_view_get_buffer)
#undef gtk_text_view_new
#define gtk_text_view_new (::tarvelo::embedui::gtk_api->gtk_text_view_new)
#undef gtk_text_view_set_editable
#define gtk_text_view_set_editable (::tarvelo::embedui::gtk_api->gtk_text_view_set_editable)
#undef gtk_widget_destroy
#define gtk_widget_destroy (::tarvelo::embedui::gtk_api->gtk_widget_destroy)
#undef gtk_widget_show_all
#define gtk_widget_show_all (::tarvelo::embedui::gtk_api->gtk_widget_show_all)
#undef gtk_window_close
#define gtk_window_close (::tarvelo::embedui::gtk_api->gtk_window_close)
#undef gtk_window_group_add_window
#define gtk_window_group_add_window (::tarvelo::embedui::gtk_api->gtk_window_group_add_window)
#undef gtk_window_group_new
#define gtk_window_group_new (::tarvelo::embedui::gtk_api->gtk_window_group_new)
#undef gtk_window_list_toplevels
#define gtk_window_list_toplevels (::tarvelo::embedui::gtk_api->gtk_window_list_toplevels)
#undef gtk_window_new
#define gtk_window_new (::tarvelo::embedui::gtk_api->gtk_window_new)
#undef gtk_window_set_default_size
#define gtk_window_set_default_size (::tarvelo::embedui::gtk_api->gtk_window_set_default_size)
#undef gtk_window_set_title
#define gtk_window_set_title (::tarvelo::embedui::gtk_api->gtk_window_set_title)
