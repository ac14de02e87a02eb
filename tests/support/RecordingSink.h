#pragma once

// Collects the reply and removal scripts the bridge sends, in order, instead of a web view.

#include "core/bridge/MessageHandler.h"

#include <string>
#include <vector>

namespace pp::test {

class RecordingSink : public ScriptSink {
public:
    void evaluateBridgeScript(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
};

}  // namespace pp::test
