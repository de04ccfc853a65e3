// Which console events end a run on Windows, for the file service's handler.
#pragma once

/// What a console event does to a run.
enum class ConsoleEventAction {
  kGoOn,            // the event is none of the run's business
  kEndRun,          // every pending temporary file goes, then the process ends
  kLeaveToWindows,  // not one kandrelo handles
};

/// The action for event (CTRL_C_EVENT, ...) in a process of Windows session session:
/// a logoff reaches the processes of session 0 (services, tasks that run whether a
/// user is logged on or not) whenever any user logs off, and ends only the
/// processes of the session whose user logs off.
ConsoleEventAction consoleEventAction(unsigned long event, unsigned long session);
