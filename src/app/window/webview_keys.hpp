#pragma once
// Keyboard menu mode and the web view's own accelerator keys, both switched off for the main
// window (Linux: F10 menu-bar activation; WebKitGTK's built-in context menu and caret-browsing
// keys). Failures only leave the behaviour on and are logged.
#include <string_view>

#include "platform/shell/shell.hpp"

namespace velmora::app::window {

/// Switches the keyboard menu mode off for window `label` (any thread).
void webview_keys_off(platform::shell::Shell& shell, std::string_view label = "main");
/// Switches the web view's browser accelerator keys off for window `label` (any thread).
void browser_accelerator_keys_off(platform::shell::Shell& shell, std::string_view label = "main");

}  // namespace velmora::app::window
