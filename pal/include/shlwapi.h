// QISearch, SHStrDupW and the other shell helpers pal provides.
#pragma once
#include <windows.h>
