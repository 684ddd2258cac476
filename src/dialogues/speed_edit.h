#pragma once

#include "dialogues/outcome.h"
#include "io/console.h"
#include "stage/disk.h"
#include "stage/host.h"

// Menu choice 'e', the experimental edit: rather than rewriting the speed
// line it adds a fresh header and a new speed line at the end of the file.
outcome edit_speed(console& io, disk& on, host& system);
