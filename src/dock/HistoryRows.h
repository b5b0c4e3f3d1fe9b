#pragma once

#include "dock/AttachedDock.h"
#include "dock/DockState.h"
#include "dock/EventLog.h"
#include "store/Records.h"

// What the history records of a dock, its status and its events, made from the
// dock's own state: the same values its JSON views show.
namespace tavrel::rows {

// The identity the dock object shows: the serial number the dock reported (else
// the USB one), its model and configured name once it has named itself.
store::DockRecord dock(const AttachedDock& dock);
// The board readings and one reading per port with a state, each with the device
// the status view shows there.
store::StatusRecord status(const DockState& state);
store::EventRecord event(const EventLog::Event& event);

}  // namespace tavrel::rows
