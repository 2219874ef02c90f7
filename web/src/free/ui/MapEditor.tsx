// The "midi device map" dialog: layout chooser, first note of the 4x4 pads, reset, and one row per
// MIDI note with its function.
import { setMenuPage } from "../menu";
import {
  GROUP_ACTIONS, GROUP_TITLES, LAYOUTS, actionGroup, actionLabel, isBlackKey, loadLayout, midiMap, noteName, resetMidiMap, setNoteAction,
  setPads4Start, type ActionGroup, type LayoutName,
} from "../midiMap";
import { Chooser } from "./Chooser";

const GROUP_BG: Record<ActionGroup, string> = { fn: "#1f4a2a", chord: "#4a4a1f", riff: "#4a1f1f", melody: "#1f4a4a" };
const NOTES = Array.from({ length: 128 }, (_, i) => 127 - i);
const START_ENTRIES = Array.from({ length: 113 }, (_, n) => ({ value: n, label: noteName(n) + " (" + n + ")" }));

export function MapEditor() {
  const m = midiMap.value;
  const layoutEntries: { value: string; label: string }[] = LAYOUTS.map((l) => ({ value: l.name, label: l.label }));
  if (m.preset === "custom") layoutEntries.push({ value: "custom", label: "custom" });
  return (
    <div class="map-editor" role="dialog" aria-label="midi device map" data-testid="map-editor">
      <div class="map-header">
        <span class="map-title">midi device map</span>
        <Chooser testId="map-layout" entries={layoutEntries} value={m.preset} onChoose={(v) => v !== "custom" && loadLayout(v as LayoutName)} />
        {m.preset === "pads4" && <Chooser testId="map-pads4" width={110} entries={START_ENTRIES} value={m.pads4Start} onChoose={(v) => setPads4Start(v)} />}
        <button class="menu-button" onClick={resetMidiMap}>
          reset
        </button>
        <button class="menu-close" aria-label="close map" onClick={() => setMenuPage("mapEditor", false)}>
          ×
        </button>
      </div>
      <div class="map-hint">click a function cell to edit. changes save automatically.</div>
      <div class="map-table-wrap">
        <table class="map-table">
          <thead>
            <tr>
              <th>note</th>
              <th>midi</th>
              <th>function</th>
            </tr>
          </thead>
          <tbody>
            {NOTES.map((n) => {
              const a = m.map[n];
              const g = a !== undefined ? actionGroup(a) : undefined;
              return (
                <tr key={n} class={isBlackKey(n) ? "black" : ""} data-note={n}>
                  <td>{noteName(n)}</td>
                  <td>{n}</td>
                  <td style={g ? { background: GROUP_BG[g] } : undefined}>
                    {a !== undefined ? (
                      <span class="map-cell">
                        <button class="map-clear" aria-label={"clear note " + n} onClick={() => setNoteAction(n, undefined)}>
                          ×
                        </button>
                        {actionLabel(a)}
                      </span>
                    ) : (
                      <span class="map-cell">
                        {(Object.keys(GROUP_ACTIONS) as ActionGroup[]).map((grp) => (
                          <Chooser
                            key={grp}
                            width={90}
                            title={GROUP_TITLES[grp]}
                            entries={[{ value: "", label: GROUP_TITLES[grp] }, ...GROUP_ACTIONS[grp].map(([v, label]) => ({ value: v, label }))]}
                            value=""
                            onChoose={(v) => v !== "" && setNoteAction(n, v)}
                          />
                        ))}
                      </span>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}
