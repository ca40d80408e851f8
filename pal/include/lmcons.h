/*
 * Length limits and MAX_PREFERRED_LENGTH, each defined only when no earlier header has already
 * defined it.
 */
#pragma once
#include <windows.h>
#include "pal/accounts.h"

#ifndef CNLEN
#define CNLEN 15
#endif
#ifndef DNLEN
/* DNLEN expands to CNLEN, so it takes whatever value CNLEN has where it is used. */
#define DNLEN CNLEN
#endif
#ifndef UNLEN
#define UNLEN 256
#endif
#ifndef PWLEN
#define PWLEN 256
#endif
#ifndef GNLEN
#define GNLEN 256
#endif
#ifndef MAX_PREFERRED_LENGTH
/* The same value accounts.h defines, so NetUserEnum given this returns every user at once. */
#define MAX_PREFERRED_LENGTH ((DWORD)-1)
#endif
