// Reading one text line with the shared engine (initialised once, reused) and with a new
// engine per picture (cold), against running the tesseract program on the same picture,
// as a script would (the program has no warm mode: it loads its models on every run).
#include "ocr/ocr_engine.hpp"
#include "platform/process.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string fixture(int px) {
  return std::string(ZELVO_TEST_FIXTURES) + "/platform/ocr_line_" + std::to_string(px) + "px.png";
}

void BM_EngineReused(benchmark::State& state) {
  auto& engine = zelvo::ocr::OcrEngine::shared();
  if (!engine.ready()) {
    state.SkipWithError(engine.ready().error().c_str());
    return;
  }
  const std::string path = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = engine.recognize_file(path);
    benchmark::DoNotOptimize(text);
  }
}

// Cold, as the program always is: a new engine per picture (the models loaded each time).
void BM_EngineCold(benchmark::State& state) {
  const std::string path = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zelvo::ocr::OcrEngine engine;
    if (!engine.ready()) {
      state.SkipWithError(engine.ready().error().c_str());
      return;
    }
    auto text = engine.recognize_file(path);
    benchmark::DoNotOptimize(text);
  }
}

void BM_TesseractProgram(benchmark::State& state) {
  const std::string path = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = zelvo::platform::run_capture({"tesseract", path, "-", "-l", "chi_sim+eng"}, 60);
    if (!out || out->exit_code != 0) {
      state.SkipWithError("tesseract program failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_EngineReused)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCold)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractProgram)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
