#include <gtest/gtest.h>

#include "config/store_files.hpp"
#include "shell/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"

namespace korvo::shell {
namespace {

using Kind = fw::FolderChoice::Kind;

// The answer is on disk as soon as the task ends (saved at once, not only by
// the automatic save), for a chosen folder and for a cancel alike. A choice
// that cannot be stored as it is (no local path, a name that is not UTF-8) is
// refused with a message and the question asked again.
TEST(FolderPicker, AnswerIsSavedToTheSyncStoreAtOnce) {
    struct Row {
        std::string name;
        std::vector<fw::FolderChoice> answers;
        std::string stored;
        std::size_t refused = 0;
    };
    const fw::FolderChoice good{Kind::Local, "/home/ana/Documentos/Año 2024"};
    for (const Row& r : std::vector<Row>{
             {"chosen", {good}, good.path},
             {"cancelled", {{}}, "skipped"},
             {"not local, then chosen", {{Kind::NotLocal, ""}, good}, good.path, 1},
             {"not UTF-8, then cancelled", {{Kind::Local, "/home/ana/Fotos \xff"}, {}}, "skipped", 1},
             {"twice refused", {{Kind::Local, "/home/\xc3"}, {Kind::NotLocal, ""}, good}, good.path, 2},
         }) {
        SCOPED_TRACE(r.name);
        test::RunningApp running;
        for (const auto& a : r.answers) running.backend->queue_folder_answer(a);
        pick_sync_folder_task(running.app);
        EXPECT_EQ(running.backend->folder_pickers(),
                  std::vector<std::string>(r.answers.size(), "Selecciona carpeta a sincronizar con Korvo"));
        auto boxes = running.backend->message_boxes();
        ASSERT_EQ(boxes.size(), r.refused);
        for (const auto& [title, message] : boxes) {
            EXPECT_EQ(title, "Korvo");
            EXPECT_NE(message.find("no se puede sincronizar"), std::string::npos);
        }
        auto on_disk = json::parse(test::read_file(running.data_dir() / config::sync_store_file));
        EXPECT_EQ(on_disk["sync_folder"], json(r.stored));
    }
}

}  // namespace
}  // namespace korvo::shell
