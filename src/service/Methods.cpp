#include "service/Methods.h"

namespace tavrel {

MethodTable methodTable() {
    MethodTable table;
    addDockMethods(table);
    addHistoryMethods(table);
    addFirmwareMethods(table);
    addConsoleMethods(table);
    return table;
}

}  // namespace tavrel
