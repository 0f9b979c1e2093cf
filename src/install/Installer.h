#pragma once

#include <map>
#include <string>

#include "protocol/Records.h"

enum resultUpdate : int {
    resultAlreadyUpdated = 0,
    resultUpdated = 1,
    resultError = 2,
    resultNoDirectory = 3,
};

// Process-wide texts of the result codes; empty until the first reader thread fills them.
extern std::map<resultUpdate, std::string> resultMessages;
// Fills resultMessages with the four rows unless it already holds rows.
void FillResultMessages();

// Puts the file described by `response` in place under `directory` ("\" in nameApp maps to "/").
resultUpdate InstallFile(const structResponse& response, const std::string& directory);
