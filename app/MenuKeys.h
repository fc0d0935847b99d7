#pragma once
// The keys the numbered menus read.

namespace menu_keys
{
constexpr int kEscape = 27;
// The question every numbered menu ends with.
constexpr const char* kMenuPrompt = "Select a number (ESC to quit): ";

inline bool IsEnter(int key)
{
    // A terminal without translation sends either.
    return key == '\r' || key == '\n';
}
} // namespace menu_keys
