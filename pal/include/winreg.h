// Registry API: everything is declared by <windows.h>.
#pragma once
#include <windows.h>
