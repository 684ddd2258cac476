#pragma once

#include "dialogues/outcome.h"
#include "io/console.h"
#include "stage/disk.h"
#include "stage/host.h"

// Menu choice 'o': adds either a bonuses line or one zone entry to the end
// of "stage_1_1", creating the file when it is missing.
outcome add_optional_values(console& io, disk& on, host& system);
