#include <gtest/gtest.h>

#include "lib/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"

namespace korvo::lib {
namespace {

// The answer is on disk as soon as the task ends (saved at once, not only by
// the automatic save), for a chosen folder and for a cancel alike.
TEST(FolderPicker, AnswerIsSavedToTheSyncStoreAtOnce) {
    struct Row {
        std::optional<std::string> answer;
        std::string stored;
    };
    for (const Row& r : std::vector<Row>{{std::string("/home/ana/Documentos/Año 2024"), "/home/ana/Documentos/Año 2024"},
                                         {std::nullopt, "skipped"}}) {
        test::RunningApp running;
        running.backend->queue_folder_answer(r.answer);
        pick_sync_folder_task(running.app);
        EXPECT_EQ(running.backend->folder_pickers(),
                  std::vector<std::string>{"Selecciona carpeta a sincronizar con Korvo"});
        auto on_disk = json::parse(test::read_file(running.data_dir() / "korvo-sync.json"));
        EXPECT_EQ(on_disk["sync_folder"], json(r.stored));
    }
}

}  // namespace
}  // namespace korvo::lib
