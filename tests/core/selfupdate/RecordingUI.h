/*
 * Implements SelfUpdateUI for tests: it answers every prompt at once from public fields and
 * appends each call's arguments to public vectors, which tests read after the main queue has run.
 * consentToUpdate, openFailure and crashDecision set the answers. The vectors grow in call order
 * and the class never clears them itself.
 */
#pragma once

// A SelfUpdateUI that answers by itself and records what it was asked.

#include "core/selfupdate/SelfUpdateUI.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace pp::test {

class RecordingUI : public SelfUpdateUI {
public:
    bool consentToUpdate = true;
    // What opening a package answers: nothing when it opened, else the handler's failure.
    std::string openFailure;
    CrashReportDecision crashDecision = CrashReportDecision::send;

    std::vector<UpdateOffer> offers;
    std::vector<double> progress;
    std::vector<double> installProgress;
    std::vector<std::filesystem::path> openedPackages;
    std::vector<std::string> openedContents;
    std::vector<CrashReportPrompt> prompts;
    struct Finished {
        CheckOrigin origin;
        CheckOutcome outcome;
        std::string detail;
    };
    std::vector<Finished> finished;

    void offerUpdate(const UpdateOffer& offer, std::function<void(bool)> answer) override {
        offers.push_back(offer);
        // The answer callback runs synchronously, before offerUpdate returns.
        answer(consentToUpdate);
    }
    void showProgress(double fraction) override { progress.push_back(fraction); }
    void showInstallProgress(double fraction) override { installProgress.push_back(fraction); }
    void finishCheck(CheckOrigin origin, CheckOutcome outcome, const std::string& detail) override {
        finished.push_back({origin, outcome, detail});
    }
    Result<void, std::string> openPackage(const std::filesystem::path& package) override {
        // A non-empty openFailure makes every open fail with that text, and the package is then
        // not recorded.
        if (!openFailure.empty()) return fail(openFailure);
        openedPackages.push_back(package);
        std::ifstream stream(package, std::ios::binary);
        // The whole file is read in binary at the time of the call, so tests still see the bytes
        // handed over after the download is removed.
        openedContents.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        return {};
    }
    void askToSendCrashReport(const CrashReportPrompt& prompt,
                              std::function<void(CrashReportDecision)> answer) override {
        prompts.push_back(prompt);
        answer(crashDecision);
    }
};

}  // namespace pp::test
