#pragma once

#include <ostream>

// --rollback: undoes the last recorded update without a question. 0 when it is undone; 1 when it
// failed and 3 when there is nothing to undo (the reason goes to `err`); 2 when it cannot run at
// all.
int RunRollbackCommand(std::ostream& out, std::ostream& err);
