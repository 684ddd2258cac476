#pragma once

#include "dialogues/outcome.h"
#include "io/console.h"
#include "stage/disk.h"
#include "stage/host.h"

// Menu choice 'r': a new stage file holding the header and every required
// value, replacing whatever "stage_1_1" held.
outcome write_required_values(console& io, disk& on, host& system);
