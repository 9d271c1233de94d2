// One live upload per name: an upload holds its `path` from before it looks
// at anything stored under that name until it has no more to write there.
#pragma once

#include "conn_state.hpp"

// Claims the record's `path`: true when the record holds it now, false
// when another live upload holds the same path.
bool claim_upload_path(conn_state *state);

// Gives the claim up before the record goes (a record that goes drops its
// claim with it).
void release_upload_path(conn_state *state);
