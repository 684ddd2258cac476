#pragma once

#include "console/console.h"

// Menu choice 'r': a new stage file holding the header and every required
// value, replacing whatever "stage_1_1" held.
outcome write_required_values(console& io);
