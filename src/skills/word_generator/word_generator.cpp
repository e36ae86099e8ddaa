/*
 * Builds a Word document from a JSON request, saves it and returns a status text for the user.
 * execute wraps run, which opens a template or a blank document, has prepare_business_data collect
 * the content from the request or from the AI, and then fills placeholders, appends sections, or
 * does both. template_name records the mode: while it is empty, the later steps treat the document
 * as a blank one. The AI call, the opener and the console are callbacks in options_, which the
 * constructor fills in when unset, so the methods call them without a check.
 */
#include "skills/word_generator/word_generator.hpp"

#include "platform/user.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ooxml/docx_document.hpp"
#include "platform/process.hpp"
#include "skills/document_core/content_records.hpp"
#include "skills/word_generator/word_template.hpp"

#include <iostream>

namespace fs = std::filesystem;

namespace zelvo::skills {

namespace {

const skills::DocKind& K() { return skills::word_kind(); }

// The keys of this skeleton are the ones prepare_business_data and append_generated_content read
// back. A key renamed only here would make the model's answer for it go unread.
std::string outline_system_prompt() {
  Json skeleton = Json::object();
  skeleton["title"] = "整份文档标题";
  skeleton["subtitle"] = "副标题，没有可留空";
  skeleton["document_type"] = "文档类型，例如 周报 / 方案 / 会议纪要 / 汇报";
  skeleton["summary"] = "整份文档一句话摘要，没有可留空";
  skeleton["sections"] = Json::array({{{"heading", "章节标题"},
                                       {"summary", "该章节的核心概述"},
                                       {"paragraphs", Json::array({"适合直接写入正文的自然段"})},
                                       {"bullet_points", Json::array({"适合项目符号展示的要点"})}}});
  skeleton["closing"] = "结尾或下一步，没有可留空";
  return "你是一名资深文档策划与商务写作顾问。请根据用户材料，整理出适合写入 Word 文档的结构化内容。\n\n"
         "请只输出 JSON，对应结构如下：\n" +
         skeleton.dump(2) +
         "\n\n要求：\n"
         "1. 章节按 Word 文档的写法组织，不要写成 PPT 式的一堆很短的标题。\n"
         "2. 即使材料较少，也要整理出清晰的标题和章节结构。\n"
         "3. paragraphs 写完整的句子，bullet_points 写关键要点。\n"
         "4. 如果提供了模板结构提示，章节的数量和粒度要与模板的容量相匹配。";
}

// Gives an empty array when the schema is no object, the key is missing or its value is no array.
// With 30 entries and n = 20 the first 20 are kept, which bounds the prompt.
Json first_n(const Json& schema, const char* key, std::size_t n) {
  Json out = Json::array();
  const Json v = schema.is_object() ? schema.value(key, Json::array()) : Json::array();
  if (v.is_array())
    for (std::size_t i = 0; i < v.size() && i < n; ++i) out.push_back(v[i]);
  return out;
}

// Called for the blank document only; an opened template is not passed through here.
void apply_default_style(ooxml::DocxDocument& doc) {
  const std::pair<const char*, double> styles[] = {{"Normal", 11}, {"Title", 20}, {"Heading 1", 15}, {"Heading 2", 13}};
  for (const auto& [style, size] : styles) doc.set_style_font(style, "Microsoft YaHei", size);
}

// Empty fields add no paragraph. include_title covers the title, subtitle and summary together, so
// a template whose title slot is already filled gets none of the three here.
void append_generated_content(ooxml::DocxDocument& doc, const Json& business, const Json& sections, bool include_title) {
  using skills::normalize_text;
  if (include_title) {
    const std::string title = normalize_text(business.value("title", Json()));
    const std::string subtitle = normalize_text(business.value("subtitle", Json()));
    const std::string summary = normalize_text(business.value("summary", Json()));
    if (!title.empty()) doc.append_paragraph(title, "Title", ooxml::Align::center);
    if (!subtitle.empty()) doc.append_paragraph(subtitle, "Subtitle", ooxml::Align::center);
    if (!summary.empty()) doc.append_paragraph(summary, "", ooxml::Align::left);
  }
  if (sections.is_array()) {
    for (const auto& s : sections) {
      if (!s.is_object()) continue;
      const std::string heading = normalize_text(s.value("heading", Json()));
      const std::string summary = normalize_text(s.value("summary", Json()));
      if (!heading.empty()) doc.append_paragraph(heading, "Heading 1");
      if (!summary.empty()) doc.append_paragraph(summary);
      for (const auto& p : skills::normalize_string_list(s.value("paragraphs", Json()))) doc.append_paragraph(p);
      for (const auto& b : skills::normalize_string_list(s.value("bullet_points", Json())))
        doc.append_paragraph(b, "List Bullet");
    }
  }
  // Stands outside the sections block, so a document without sections still gets its closing; run
  // relies on this when only a closing is left to append.
  const std::string closing = normalize_text(business.value("closing", Json()));
  if (!closing.empty()) doc.append_paragraph(closing);
}

}  // namespace

WordGenerator::WordGenerator() : WordGenerator(WordGeneratorOptions{}) {}

// app_ is assigned in the body because a delegating constructor cannot initialise members itself.
// On the other constructors' paths it is not set here, so its users test it first.
WordGenerator::WordGenerator(const skills::SkillEnv& env) : WordGenerator(WordGeneratorOptions{}) { app_ = env.app; }

WordGenerator::WordGenerator(WordGeneratorOptions options) : options_(std::move(options)) {
  std::error_code ec;
  if (options_.templates_dir.empty()) options_.templates_dir = zelvo::templates_dir();
  // The error code is not looked at: failing to create the directory does not stop construction.
  fs::create_directories(options_.templates_dir, ec);
  if (!options_.ai) options_.ai = skills::default_ai_call();
  if (!options_.opener) {
    // An opener returns an empty string on success and the error text otherwise; run tests for
    // exactly that.
    options_.opener = [](const fs::path& p) {
      const auto r = platform::open_with_default_handler(p.string());
      return r.ok() ? std::string() : r.error();
    };
  }
  if (!options_.console) options_.console = [](const std::string& line) { std::cerr << line << std::endl; };
}

void WordGenerator::log(const std::string& line) const {
  if (options_.verbose) options_.console(line);
}

// Unlike log, this reaches the console whatever verbose says, and the application's log too when
// there is an application.
void WordGenerator::notice(const std::string& line) const {
  if (app_) app_->write_log(line);
  options_.console(line);
}

fs::path WordGenerator::output_dir() const {
  if (!options_.output_dir.empty()) {
    // This overload throws when the directory cannot be created; execute then turns the exception
    // into the failure status.
    fs::create_directories(options_.output_dir);
    return options_.output_dir;
  }
  const Paths paths = app_ ? app_->paths() : Paths::detect(platform::home_dir(), platform::program_dir());
  return config::resolve_output_dir(paths, nullptr, true);
}

// The request's own values come first, and the AI is asked only when it holds neither usable
// sections nor slides. The result has strings for title, subtitle, document_type, summary and
// closing and a value for sections, which run reads without further checks. Throws when there is
// no material or the outline is no object.
Json WordGenerator::prepare_business_data(const Json& request, const Json& schema) {
  using skills::normalize_text;
  const Json req = request.is_object() ? request : Json::object();
  Json b = Json::object();
  b["title"] = normalize_text(req.value("title", Json()));
  b["subtitle"] = normalize_text(req.value("subtitle", Json()));
  b["document_type"] = normalize_text(skills::first_truthy(req, {"document_type", "doc_type"}));
  b["summary"] = normalize_text(req.value("summary", Json()));
  b["closing"] = normalize_text(req.value("closing", Json()));
  Json sections = skills::normalize_sections(req.value("sections", Json()));
  // Slides are a fallback: they count only when sections gave nothing.
  if (sections.empty() && req.contains("slides") && req["slides"].is_array())
    sections = skills::slides_to_sections(req["slides"]);
  b["sections"] = Json::array();
  b["metadata"] = skills::extract_metadata(K(), req);
  if (!sections.empty()) {
    b["sections"] = sections;
    if (b["title"].get<std::string>().empty()) b["title"] = skills::infer_title(K(), req, sections);
    return b;
  }
  // Takes the original request, not req, so a request that is no object still reaches the
  // extraction.
  const std::string material = text::trim(skills::extract_material_text(K(), request));
  if (material.empty()) throw std::runtime_error("没有可用于生成 Word 的材料，请补充需求说明或正文内容。");
  // Without a template the schema is an empty object, and the hint then holds three empty arrays.
  Json hint = Json::object();
  hint["placeholders"] = first_n(schema, "placeholders", 20);
  hint["paragraph_samples"] = first_n(schema, "paragraph_samples", 8);
  hint["table_samples"] = first_n(schema, "table_samples", 8);
  const std::string user = "【用户材料】\n" + material + "\n\n【模板结构提示】\n" + skills::prompt_json(hint);
  const Json outline = skills::extract_json_block(options_.ai(outline_system_prompt(), user));
  if (!outline.is_object()) throw std::runtime_error("AI 返回的大纲不是 JSON 对象");
  const Json os = outline.value("sections", Json());
  // An outline in slide form is accepted too when its sections are missing or empty.
  sections = skills::normalize_sections(text::truthy(os) ? os : outline.value("slides", Json()));
  b["sections"] = sections;
  if (b["title"].get<std::string>().empty()) {
    std::string t = normalize_text(outline.value("title", Json()));
    b["title"] = t.empty() ? skills::infer_title(K(), outline, sections) : t;
  }
  // Fills gaps only: a subtitle given in the request stays, even if the outline has another.
  for (const char* k : {"subtitle", "document_type", "summary", "closing"})
    if (b[k].get<std::string>().empty()) b[k] = normalize_text(outline.value(k, Json()));
  return b;
}

// Catches everything run throws, so the caller gets a status text in either case.
std::string WordGenerator::execute(const Json& skill_data) {
  std::string reason;
  try {
    return run(skill_data);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  log("❌ Word 生成异常:\n" + reason);
  // The console is not in front of the user: the reason follows the status text too.
  return skills::failure_status(reason);
}

std::string WordGenerator::run(const Json& request) {
  log("\n" + std::string(40, '='));
  const bool template_mode = skills::should_use_template(K(), request);
  std::optional<ooxml::DocxDocument> doc;
  Json schema = Json::object();
  std::string template_name;
  if (template_mode) {
    auto choice = skills::settle_template(K(), request, options_.templates_dir,
                                             [this](const std::string& l) { log(l); });
    // The error is already worded as an answer, so it is returned as it stands. Neither an error
    // nor a path means no template was settled on, and the blank mode below takes over.
    if (!choice.error.empty()) return choice.error;
    if (!choice.path.empty()) {
      doc.emplace(ooxml::DocxDocument::open(choice.path));
      schema = extract_template_schema(*doc);
      template_name = choice.name;
    }
  }
  if (!doc) {
    log("[WORD] 进入无模板文档生成模式");
    doc.emplace(ooxml::DocxDocument::create_blank());
    apply_default_style(*doc);
    doc->set_run_font("Microsoft YaHei");
  }
  Json business;
  // This inner catch names the content step in the message; exceptions from the other steps go up
  // to execute.
  try {
    business = prepare_business_data(request, schema);
  } catch (const std::exception& e) {
    return std::string("❌ 整理 Word 内容失败: ") + e.what();
  }
  if (!template_name.empty()) {
    const TemplateMapping mapping =
        build_template_mapping(schema, business, options_.ai, [this](const std::string& l) { log(l); });
    doc->replace_placeholders(mapping.placeholders);
    Json given = Json::object();
    for (const auto& [k, v] : mapping.placeholders) given[k] = v;
    const std::vector<std::string> unfilled =
        skills::unfilled_placeholders(schema.value("placeholders", Json::array()), given);
    // Uses notice, not log, so placeholders left open are reported even when verbose is off.
    if (!unfilled.empty()) notice(skills::unfilled_note("[WORD]", unfilled));
    bool title_slot = false, body_slot = false;
    for (const auto& token : schema.value("placeholders", Json::array())) {
      const std::string t = token.get<std::string>();
      bool filled = false;
      // A placeholder mapped to an empty value does not count as filled, so its content can still
      // be appended below.
      for (const auto& [k, v] : mapping.placeholders) filled = filled || (k == t && !v.empty());
      if (!filled) continue;
      title_slot = title_slot || is_title_placeholder(t);
      body_slot = body_slot || is_body_placeholder(t);
    }
    Json append = mapping.append_sections;
    // Keeps the content from getting lost. Example: the template has only a title placeholder, the
    // mapping returns no sections to append and the business data has three; body_slot is false,
    // so all three are appended, without repeating the title.
    if (append.empty() && !business["sections"].empty() && !body_slot) append = business["sections"];
    // With a filled body slot and nothing to append, the template stays as filled. A closing alone
    // is reason enough to append when no body slot was filled.
    if (!append.empty() || (!business["closing"].get<std::string>().empty() && !body_slot))
      append_generated_content(*doc, business, append, !title_slot);
  } else {
    append_generated_content(*doc, business, business["sections"], true);
  }
  const std::string prefix =
      template_name.empty() ? std::string("AI文档") : skills::template_prefix(template_name, ".docx");
  std::string extension = ".docx";
  if (!template_name.empty()) {
    // Must come before the file name is built, because the copy decides the extension; its notes
    // go to the user's log.
    const ooxml::FilledCopy copy = doc->prepare_filled_copy();
    extension = copy.extension;
    for (const std::string& note : copy.notes) notice("[WORD] " + note);
  }
  const fs::path saved = doc->save_new(output_dir() / skills::output_file_name(prefix, extension));
  if (skills::open_after_generate(request)) {
    // The document is saved by now, so a failed opening is only reported on the console and the
    // success text is still returned.
    const std::string err = options_.opener(saved);
    if (!err.empty()) options_.console("[WORD] 自动打开文件失败: " + err);
  }
  const std::string file = saved.filename().string();
  if (!template_name.empty()) return "✅ 已基于模板 [" + template_name + "] 生成 Word 文档: " + file;
  const std::string kind = business["document_type"].get<std::string>();
  // The document type goes into the message: "周报" gives "生成 周报 文档", and an empty type falls back
  // to "Word".
  return "✅ 已按无模板模式生成 " + (kind.empty() ? std::string("Word") : kind) + " 文档: " + file;
}

}  // namespace zelvo::skills

ZELVO_SKILL_UNIT(word_generator, unit) { unit.add<zelvo::skills::WordGenerator>("WordGenerator"); }
