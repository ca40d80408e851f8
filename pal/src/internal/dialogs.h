// Dialogs on a machine without a desktop: each one records what it would show as a line of its log under
// $PAL_ROOT/ui and takes the machine's answer for its kind (PalSetDialogAnswer). Implemented with MessageBoxW in the
// diagnostics facility; the other dialogs (cryptui) use the same two calls.
#pragma once

#include <initializer_list>
#include <string>

#include "wide_string.h"

namespace pal::dialogs {

// Appends "<UTC time> <pid> <head> <field>\t<field>...\n" to $PAL_ROOT/ui/<log>, with CR, LF, tab and backslash in
// the fields written as \r \n \t \\. head is written as it stands. Nothing happens without a machine.
void record(const char *log, const std::string &head, std::initializer_list<WStringView> fields);

// The answer the machine holds for a kind of dialog ("MessageBox", ...); false when none is set.
bool answer(const char *dialog, WString *out);

}  // namespace pal::dialogs
