/*
 * A test base that lays out a picture library under a fresh temporary directory and hands out
 * library contexts built over it. SetUp creates the directories and a settings store, and
 * configuration then points the library's paths at them. A test therefore calls makeContext after
 * SetUp, and it can read or change settings between contexts.
 */
#pragma once

// A complete image library over temporary directories: the temporary directory, "Bookmarks",
// "Retained Images", a Pictures folder and a settings file.

#include "base/Settings.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace pp::test {

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "Bookmarks");
        std::filesystem::create_directories(root() / "Pictures");
        std::filesystem::create_directories(root() / "tmp");
        settings = std::make_unique<DeviceStorageManager>(root() / "settings.json");
    }

    ImageLibraryConfiguration configuration(bool withPicturesFolder = false) {
        ImageLibraryConfiguration configuration;
        configuration.temporaryDirectory = root() / "tmp";
        configuration.bookmarksDirectory = root() / "Bookmarks";
        configuration.deletedBookmarksDirectory = root() / "Bookmarks" / "deleted";
        configuration.retainedImagesDirectory = root() / "Retained Images";
        // The Pictures folder always exists on disk, but it is offered to the library only when
        // asked for.
        if (withPicturesFolder) configuration.picturesDirectory = root() / "Pictures";
        configuration.settings = settings.get();
        configuration.software = "Passepartout 1.2";
        return configuration;
    }

    std::shared_ptr<ImageLibraryContext> makeContext(bool withPicturesFolder = false) {
        return ImageLibraryContext::create(configuration(withPicturesFolder));
    }

    const std::filesystem::path& root() const { return directory.path(); }

    TemporaryDirectory directory;
    // Owned by the fixture and lent to each configuration as a raw pointer. Tests also use it
    // directly to set and read values.
    std::unique_ptr<DeviceStorageManager> settings;
};

}  // namespace pp::test
