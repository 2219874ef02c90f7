// The pages over the menu: the recording-program setup guide and the credits.
import { useEffect, useMemo, useState } from "preact/hooks";
import { shellCommand } from "../../shell/ipc";
import { INTRO, loadCredits, openCreditFile, shownAuthor, type CreditSection } from "../credits";
import { SYSTEM_LABEL, guideColumns, guideSystem, type GuideSystem } from "../guide";
import { isWebAddress } from "../markdown";
import { setMenuPage } from "../menu";
import { Chooser } from "./Chooser";

const chosenProgram = new Map<GuideSystem, string>();

/** Links of the guide open through the shell's opener, web addresses only. */
function onGuideClick(e: MouseEvent): void {
  const a = (e.target as HTMLElement).closest("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (!isWebAddress(href)) return;
  shellCommand("opener.open_url", { url: href }).catch((err) => console.warn("[daw guide] could not open link:", err));
}

export function GuidePage() {
  const system = guideSystem(navigator.userAgent);
  const columns = useMemo(() => guideColumns(system), [system]);
  const names = columns[0].guide.programs.map((p) => p.name);
  const [program, setProgram] = useState(chosenProgram.get(system) ?? names[0] ?? "");
  const choose = (p: string) => {
    chosenProgram.set(system, p);
    setProgram(p);
  };
  // The guide's HTML comes from the page's own Markdown texts through the escaping renderer.
  const html = (s: string) => ({ dangerouslySetInnerHTML: { __html: s } });
  return (
    <div class="menu-page guide-page" role="dialog" aria-label="daw setup" data-testid="guide-page" onClick={onGuideClick}>
      <div class="map-header">
        <span class="map-title">[daw setup]</span>
        <span class="menu-label">DAW:</span>
        <Chooser testId="guide-program" entries={names.map((n) => ({ value: n, label: n }))} value={program} onChoose={choose} />
        <button class="menu-close" aria-label="close guide" onClick={() => setMenuPage("guide", false)}>
          ×
        </button>
      </div>
      <div class="map-table-wrap">
        <table class="guide-table">
          <thead>
            <tr>
              {columns.map((c) => (
                <th key={c.mode}>{c.mode}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            <tr class="guide-title-row">
              <td colSpan={3}>{SYSTEM_LABEL[system] + " setup"}</td>
            </tr>
            <tr>
              {columns.map((c) => (
                <td key={c.mode} {...html(c.guide.head)} />
              ))}
            </tr>
            <tr class="guide-title-row">
              <td colSpan={3}>{program + " setup"}</td>
            </tr>
            <tr>
              {columns.map((c) => (
                <td key={c.mode} {...html(c.guide.programs.find((p) => p.name === program)?.html ?? "")} />
              ))}
            </tr>
            <tr class="guide-title-row">
              <td colSpan={3}>Troubleshooting</td>
            </tr>
            <tr>
              {columns.map((c) => (
                <td key={c.mode} {...html(c.guide.tail)} />
              ))}
            </tr>
          </tbody>
        </table>
      </div>
    </div>
  );
}

function CreditName(props: { section: string; name: string }) {
  const { section, name } = props;
  if (section === "FX PANEL DSP" && name.includes(" - ")) {
    const i = name.indexOf(" - ");
    return (
      <>
        <span class="credit-accent">{name.slice(0, i)}</span>
        {name.slice(i)}
      </>
    );
  }
  if (section === "FONTS" && name.startsWith("Other fonts")) return <>{name}</>;
  return <span class="credit-accent">{name}</span>;
}

export function CreditsPage() {
  const [sections, setSections] = useState<CreditSection[] | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    void loadCredits().then((s) => !gone && setSections(s));
    return () => {
      gone = true;
    };
  }, []);
  return (
    <div class="menu-page credits-page" role="dialog" aria-label="credits" data-testid="credits-page">
      <div class="map-header">
        <span class="map-title">credits</span>
        <button class="menu-close" aria-label="close credits" onClick={() => setMenuPage("credits", false)}>
          ×
        </button>
      </div>
      <div class="map-table-wrap">
        {INTRO.map((p) => (
          <p key={p}>{p}</p>
        ))}
        {(sections ?? []).map((s) => (
          <section key={s.title} class="credit-section">
            <h3>{s.title.toLowerCase()}</h3>
            {s.note && <p class="credit-note">{s.note}</p>}
            {s.entries.map((e, i) => {
              const author = shownAuthor(e);
              return (
                <div class="credit-line" key={i}>
                  <CreditName section={s.title} name={e.name} />
                  {e.description && " — " + e.description}
                  {author && " — " + author}
                  {e.creditPath && (
                    <>
                      {" —"}
                      <button class="plain-link" onClick={() => void openCreditFile(e.creditPath!)}>
                        info/licence
                      </button>
                    </>
                  )}
                </div>
              );
            })}
            {s.footer && <p class="credit-note">{s.footer}</p>}
          </section>
        ))}
      </div>
    </div>
  );
}
