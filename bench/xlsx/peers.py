#!/usr/bin/python3
"""The same work done with python3-xlsxwriter and python3-openpyxl.
   peers.py fresh-xlsxwriter OUT | fresh-openpyxl OUT | make-template OUT | fill-openpyxl TEMPLATE OUT [ROUNDS]
The modules are imported before the clock starts; like the C++ side, each job runs ROUNDS
times in one process (default 7 for fresh workbooks, 3 for fills) and prints the best and
the first (cold) run."""
import sys
import time

ROWS, COLS = 10000, 20


def value(r, c):
    return "项目%d-%d" % (r, c) if c % 2 == 0 else r * 0.5 + c


def fresh_xlsxwriter(out):
    import xlsxwriter
    # The default mode, as on the C side: constant_memory (rows streamed out in order) is
    # left off on both.
    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet("数据")
    base = {"font_name": "Microsoft YaHei", "font_size": 10}
    title = wb.add_format(dict(base, font_size=14, bold=True, font_color="#0F172A", align="left", valign="vcenter"))
    summary = wb.add_format(dict(base, italic=True, font_color="#475569", align="left", valign="vcenter", text_wrap=True))
    header = wb.add_format(dict(base, bold=True, font_color="#FFFFFF", bg_color="#0F766E", pattern=1, align="center",
                                valign="vcenter", text_wrap=True, border=1, border_color="#D0D7DE"))
    body = wb.add_format(dict(base, font_color="#0F172A", align="left", valign="top", text_wrap=True, border=1,
                              border_color="#D0D7DE"))
    ws.merge_range(0, 0, 0, COLS - 1, "数据", title)
    ws.merge_range(1, 0, 1, COLS - 1, "基准", summary)
    for c in range(COLS):
        ws.write_string(3, c, "列%d" % (c + 1), header)
    for r in range(ROWS):
        for c in range(COLS):
            v = value(r, c)
            if isinstance(v, str):
                ws.write_string(4 + r, c, v, body)
            else:
                ws.write_number(4 + r, c, v, body)
    ws.autofilter(3, 0, 3 + ROWS, COLS - 1)
    ws.freeze_panes(4, 0)
    ws.set_column(0, COLS - 1, 13)
    wb.close()


def fresh_openpyxl(out):
    import openpyxl
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "数据"
    side = Side(style="thin", color="D0D7DE")
    border = Border(left=side, right=side, top=side, bottom=side)
    ws.cell(1, 1, "数据").font = Font(name="Microsoft YaHei", size=14, bold=True, color="0F172A")
    ws.merge_cells(start_row=1, start_column=1, end_row=1, end_column=COLS)
    ws.cell(2, 1, "基准").font = Font(name="Microsoft YaHei", size=10, italic=True, color="475569")
    ws.merge_cells(start_row=2, start_column=1, end_row=2, end_column=COLS)
    hf = Font(name="Microsoft YaHei", size=10, bold=True, color="FFFFFF")
    hfill = PatternFill("solid", fgColor="0F766E")
    ha = Alignment(horizontal="center", vertical="center", wrap_text=True)
    for c in range(COLS):
        cell = ws.cell(4, c + 1, "列%d" % (c + 1))
        cell.font, cell.fill, cell.alignment, cell.border = hf, hfill, ha, border
    bf = Font(name="Microsoft YaHei", size=10, color="0F172A")
    ba = Alignment(horizontal="left", vertical="top", wrap_text=True)
    for r in range(ROWS):
        for c in range(COLS):
            cell = ws.cell(5 + r, c + 1, value(r, c))
            cell.font, cell.alignment, cell.border = bf, ba, border
    ws.auto_filter.ref = "A4:T%d" % (4 + ROWS)
    ws.freeze_panes = "A5"
    for c in range(COLS):
        ws.column_dimensions[openpyxl.utils.get_column_letter(c + 1)].width = 13
    wb.save(out)


def make_template(out):
    """5,000 rows x 20 columns = 100,000 cells, each holding a placeholder."""
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    texts = ["{{title}}", "负责人 {{owner}}", "日期：{{date}}", "{{title}}（{{date}}）"]
    for r in range(1, 5001):
        for c in range(1, 21):
            ws.cell(r, c, texts[(r + c) % 4])
    wb.save(out)


def fill_openpyxl(template, out):
    import openpyxl
    mapping = {"{{title}}": "第12周周报", "{{owner}}": "李雷", "{{date}}": "2026-12-21"}
    wb = openpyxl.load_workbook(template)
    for ws in wb.worksheets:
        for row in ws.iter_rows(min_row=1, max_row=max(ws.max_row, 1), max_col=max(ws.max_column, 1)):
            for cell in row:
                if isinstance(cell.value, str):
                    v = cell.value
                    for k, rep in mapping.items():
                        if k in v:
                            v = v.replace(k, rep)
                    if v != cell.value:
                        cell.value = v
    wb.save(out)


def main():
    what = sys.argv[1]
    if what == "make-template":
        make_template(sys.argv[2])
        return
    import openpyxl  # noqa: F401  (imported before timing)
    import xlsxwriter  # noqa: F401
    if what == "fresh-xlsxwriter":
        job, args, label, rounds = fresh_xlsxwriter, sys.argv[2:3], "fresh 10000x20  python3-xlsxwriter ", 7
    elif what == "fresh-openpyxl":
        job, args, label, rounds = fresh_openpyxl, sys.argv[2:3], "fresh 10000x20  python3-openpyxl   ", 7
    else:
        job, args, label, rounds = fill_openpyxl, sys.argv[2:4], "template fill   python3-openpyxl   ", 3
    if len(sys.argv) > len(args) + 2:
        rounds = int(sys.argv[len(args) + 2])
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        job(*args)
        times.append(time.perf_counter() - t0)
    print("%s best of %d %.3f s, first %.3f s" % (label, rounds, min(times), times[0]))


if __name__ == "__main__":
    main()
