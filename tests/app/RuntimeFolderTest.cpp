// Where the single-instance lock and socket live: a private folder of the user's runtime folder, never a
// folder another user could have prepared or a link pointing elsewhere.
#include "app/SingleInstance.h"
#include "support/FreshFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using tolva::kavel::SingleInstance;

namespace
{
// The variable belongs to the whole process, so the value found at construction is put back at
// destruction; otherwise a later test would look for its lock folder inside a deleted one.
struct RuntimeDir
{
    RuntimeDir()
    {
        // With an empty default, an unset variable and one set to an empty text look alike here,
        // and the destructor unsets it in both cases.
        previous = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});
        folder = tolva::kavel::test::freshTempChild ("kavel-run");
        folder.createDirectory();
    }
    ~RuntimeDir()
    {
        if (previous.isEmpty())
            ::unsetenv ("XDG_RUNTIME_DIR");
        else
            ::setenv ("XDG_RUNTIME_DIR", previous.toRawUTF8(), 1);
        folder.deleteRecursively();
    }
    void use (const juce::String& value) { ::setenv ("XDG_RUNTIME_DIR", value.toRawUTF8(), 1); }

    juce::String previous;
    juce::File folder;
};

mode_t modeOf (const juce::File& f)
{
    // Zeroed first, so a path that cannot be read yields mode 0 and fails the comparison with
    // 0700. lstat describes a link itself and not its target, so a link in the folder's place
    // cannot borrow the target's mode.
    struct stat st
    {
    };
    ::lstat (f.getFullPathName().toRawUTF8(), &st);
    return st.st_mode & 07777;
}

// The user id in the name keeps the users of one machine apart in the shared /tmp.
const juce::File fallback ("/tmp/kavel-" + juce::String ((int) ::getuid()));
} // namespace

TEST (RuntimeFolder, TheLockFolderIsAPrivateFolderInTheUsersRuntimeFolder)
{
    RuntimeDir run;
    run.use (run.folder.getFullPathName());
    const auto made = SingleInstance::userRuntimeFolder();
    EXPECT_EQ (made, run.folder.getChildFile ("kavel"));
    EXPECT_EQ (modeOf (made), 0700u);

    ::chmod (made.getFullPathName().toRawUTF8(), 0777); // loosened by hand: tightened again
    EXPECT_EQ (SingleInstance::userRuntimeFolder(), made);
    EXPECT_EQ (modeOf (made), 0700u);

    // The lock and socket of a running instance go there.
    SingleInstance instance (made);
    ASSERT_EQ (instance.start ({}, nullptr, 0), SingleInstance::Role::primary);
    EXPECT_EQ (instance.getSocketFile().getParentDirectory(), made);
    EXPECT_TRUE (made.getChildFile ("instance.lock").existsAsFile());
}

TEST (RuntimeFolder, ALinkAMissingOrRelativeRuntimeFolderFallsBackToThePrivateTemporaryOne)
{
    RuntimeDir run;
    const auto elsewhere = run.folder.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    const auto withLink = run.folder.getChildFile ("with-link");
    withLink.createDirectory();
    // The link leads to a folder that exists, so simply following it would succeed; the fallback
    // has to come from noticing the link.
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(),
                          withLink.getChildFile ("kavel").getFullPathName().toRawUTF8()),
               0);

    // In order: a runtime folder holding the link, the variable unset (the empty text stands for
    // that), a relative path, and an absolute path to nothing.
    for (const auto& value : {withLink.getFullPathName(), juce::String(), juce::String ("relative/run"),
                              run.folder.getChildFile ("missing").getFullPathName()})
    {
        SCOPED_TRACE (value.toStdString());
        if (value.isEmpty())
            ::unsetenv ("XDG_RUNTIME_DIR");
        else
            run.use (value);
        EXPECT_EQ (SingleInstance::userRuntimeFolder(), fallback);
        EXPECT_EQ (modeOf (fallback), 0700u);
    }
    EXPECT_FALSE (elsewhere.getChildFile ("instance.lock").exists());
}
