#pragma once

// An album of the photo catalogue: a smart album, a year, an event or a tag. It lists its child
// albums (in title order) and then its pictures (by date), from the source's last good read; an
// album that the last read no longer has lists nothing.
//
// Threads: any, except `watch`, which must be called on the main thread.

#include "core/images/ImageFolder.h"

namespace pp {

class PhotoCatalogueSource;

class PhotoCatalogueFolder : public ImageFolder {
public:
    PhotoCatalogueFolder(std::shared_ptr<PhotoCatalogueSource> source, std::string localIdentifier, std::string title);

    std::string identifier() const override;
    std::optional<std::string> name() override { return m_title; }
    std::optional<std::filesystem::path> icon() override;
    void items(ItemsCallback completion) override;
    void pictureCount(std::function<void(int64_t)> completion) override;
    void watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) override;

    const std::string& localIdentifier() const { return m_localIdentifier; }

private:
    std::shared_ptr<PhotoCatalogueSource> m_source;
    std::string m_localIdentifier;
    std::string m_title;
};

}  // namespace pp
