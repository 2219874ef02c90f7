// The output effects panel overlay: INPUT, TONE, AMP, DEL, REV, Squash and Limit strips.
import { type ComponentChildren, createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  changeParam, closeFxPanel, drivesPedal, fxFiles, fxState, fxValues, reverbChosenSec, sendCreatedControls, stepFile, toggleBypass,
} from "../fxPanel";
import {
  DELAY_NOTES, formatCrossover, formatCut, formatGainDb, formatKnob, formatNumber, formatToneDb, meterColour,
} from "../fxParams";
import {
  AUTO_CAPABLE, STRIPS, autoOn, bypassAllOn, calibrateCancel, calibratePress, calibrateRelease, capturing, clipLitUntil, inputSetLate,
  inputSetPress, inputSetRelease, meters, outputGains, readOutputGain, setBypassAll, setInputGainSource, setOutputGain, startMeterPoll,
  stopMeterPoll, type StripDef,
} from "../fxStrips";
import { Knob, NumberField } from "./FxControls";

/** max(0.5, min((w − 80) / 855, (h − 16) / 332)). */
export function fxZoom(w: number, h: number): number {
  return Math.max(0.5, Math.min((w - 80) / 855, (h - 16) / 332));
}

const num = (k: string) => Number(fxValues.value[k]);
const created = new Map<string, number>();
/** The value a control had when it was created (its Alt-click reset). */
const createdValue = (k: string) => {
  if (!created.has(k)) created.set(k, num(k));
  return created.get(k)!;
};

/** The module of the strip a control sits in (a Ctrl/Cmd-click on its knobs toggles its bypass). */
const StripModule = createContext<number | undefined>(undefined);

function K(props: { k: string; label: string; min: number; max: number; step?: number; display?: (v: number) => string; unit?: string; reversed?: boolean }) {
  const v = num(props.k);
  const module = useContext(StripModule);
  return (
    <Knob
      testId={"fx-" + props.k}
      label={props.label}
      value={v}
      min={props.min}
      max={props.max}
      step={props.step}
      resetTo={createdValue(props.k)}
      reversed={props.reversed}
      display={props.display ? props.display(v) : formatKnob(v, props.step ?? 0.01, props.unit)}
      onChange={(x) => changeParam(props.k, x)}
      onCommandClick={module === undefined ? undefined : () => toggleBypass(module)}
    />
  );
}

function N(props: { k: string; label?: string; min: number; max: number; step: number; display?: (v: number) => string; unit?: string }) {
  const v = num(props.k);
  return (
    <NumberField
      testId={"fx-" + props.k}
      label={props.label}
      value={v}
      min={props.min}
      max={props.max}
      step={props.step}
      resetTo={createdValue(props.k)}
      display={(props.display ? props.display(v) : formatNumber(v, props.step)) + (props.unit ?? "")}
      onChange={(x) => changeParam(props.k, x)}
    />
  );
}

function useMeterLook(level: number, limit: boolean) {
  const lastGood = useRef(Date.now());
  const fullPolls = useRef<number[]>([]);
  const [clipUntil, setClipUntil] = useState(0);
  const now = Date.now();
  if (level >= 0.3) lastGood.current = now;
  if (level >= 1) {
    fullPolls.current = [...fullPolls.current.filter((t) => now - t <= 3000), now];
    if (fullPolls.current.length >= (limit ? 5 : 10) && clipUntil < now) setClipUntil(now + 1000);
  }
  return { clipIndicator: clipUntil > now, lowWarning: now - lastGood.current >= 3000 };
}

function Meter(props: { level: number; bypassed: boolean; clipLit: boolean; limit: boolean; testId?: string }) {
  const look = useMeterLook(props.level, props.limit);
  const pct = props.bypassed ? 0 : Math.min(100, Math.max(0, props.level * 100));
  return (
    <div class="fx-meter" data-testid={props.testId}>
      <div class="fx-meter-fill" style={{ height: pct + "%", background: meterColour(pct, { ...look, clipLit: props.clipLit, limit: props.limit }) }} />
    </div>
  );
}

function BandMeters() {
  const m = meters.value;
  const bypassed = fxState.value.bypass[9];
  const redColour = (db: number) => (db >= 12 ? "#f06e6e" : db >= 6 ? "#ffb366" : "#e0d15e");
  return (
    <div class="fx-bands">
      {["L", "M", "H"].map((label, i) => {
        const red = bypassed ? 0 : Math.max(0, -(m[28 + i] ?? 0));
        const lift = bypassed ? 0 : Math.max(0, m[69 + i] ?? 0);
        return (
          <div class="fx-band" key={label}>
            <div class="fx-band-track">
              {red > 0.1 && <div class="fx-band-red" style={{ height: Math.min(100, (red / 12) * 100) + "%", background: redColour(red) }} />}
              {lift > 0.1 && <div class="fx-band-lift" style={{ height: Math.min(100, (lift / 12) * 100) + "%" }} />}
            </div>
            <div class="fx-band-label">{label}</div>
          </div>
        );
      })}
    </div>
  );
}

function Strip(props: { def: StripDef; children: ComponentChildren; wide?: boolean }) {
  const d = props.def;
  const bypassed = fxState.value.bypass[d.module];
  const lit = clipLitUntil.value[d.module] > Date.now();
  const auto = AUTO_CAPABLE.has(d.module) && autoOn.value[d.module];
  const cap = capturing.value.has(d.gainModule);
  useEffect(() => {
    if (d.outputGain) void readOutputGain(d.gainModule, d.maxGain);
  }, []);
  // A press on a bypassed strip switches it on and does nothing else: the click that ends that
  // press must neither toggle the strip again nor reach the control it landed on.
  const woke = useRef(false);
  const onSurface = (e: MouseEvent) => {
    const t = e.target as HTMLElement;
    if (t.closest("button, input, canvas, .fx-control")) return;
    toggleBypass(d.module);
  };
  const g = outputGains.value[d.gainModule];
  return (
    <div
      class={"fx-strip" + (props.wide ? " wide" : "")}
      data-testid={"fx-strip-" + d.name}
      data-bypassed={bypassed ? "1" : "0"}
      style={{ opacity: bypassed ? 0.4 : 1 }}
      onPointerDownCapture={(e) => {
        woke.current = false;
        if (!bypassed) return;
        e.stopPropagation();
        e.preventDefault();
        woke.current = true;
        toggleBypass(d.module);
      }}
      onClickCapture={(e) => {
        if (!woke.current) return;
        woke.current = false;
        e.stopPropagation();
        e.preventDefault();
      }}
      onClick={bypassed ? undefined : onSurface}
    >
      <div class="fx-strip-head">
        <span class="fx-strip-name" style={{ color: lit ? "#f06e6e" : bypassed ? "#808080" : "var(--color-velmora-text, #ffed68)" }}>
          {d.name}
        </span>
        {d.outputGain && (
          <NumberField
            testId={"fx-out-" + d.name}
            value={g}
            min={-24}
            max={d.maxGain}
            step={0.5}
            resetTo={g}
            disabled={auto}
            display={formatGainDb(g)}
            onChange={(x) => setOutputGain(d.gainModule, x)}
          />
        )}
        {d.button && (
          <button
            class={"fx-cal" + (cap ? " capturing" : auto ? " auto" : "")}
            title={AUTO_CAPABLE.has(d.module) ? "tap to toggle auto-gain on/off; hold to calibrate manually" : "tap or hold to calibrate"}
            onPointerDown={() => calibratePress(d)}
            onPointerUp={() => void calibrateRelease(d)}
            onPointerCancel={() => calibrateCancel(d)}
          >
            {d.button}
          </button>
        )}
      </div>
      <div class="fx-strip-body">
        <div class="fx-strip-controls">
          <StripModule.Provider value={d.module}>{props.children}</StripModule.Provider>
        </div>
        {d.meter && <Meter testId={"fx-meter-" + d.name} level={meters.value[2 * d.gainModule + 1] ?? 0} bypassed={bypassed} clipLit={lit} limit={d.module === 11} />}
        {d.module === 9 && <BandMeters />}
      </div>
    </div>
  );
}

function FileRow(props: { label?: string; kind: "nam" | "ir" | "reverb"; name: string }) {
  return (
    <div class="fx-file fx-control">
      {props.label && <span class="fx-file-label">{props.label}</span>}
      <button class="fx-step" onClick={() => void stepFile(props.kind, -1)}>◂</button>
      <span class="fx-file-name">{props.name}</span>
      <button class="fx-step" onClick={() => void stepFile(props.kind, 1)}>▸</button>
    </div>
  );
}

function InputStrip() {
  const m = meters.value;
  const pct = Math.min(100, Math.max(0, (m[0] ?? 0) * 100));
  const look = useMeterLook(m[0] ?? 0, false);
  return (
    <div class="fx-strip" data-testid="fx-strip-INPUT">
      <div class="fx-strip-head">
        <span class="fx-strip-name">INPUT</span>
        <button
          class={"fx-cal" + (inputSetLate.value ? " capturing" : "")}
          onPointerDown={inputSetPress}
          onPointerUp={() => inputSetRelease()}
          onPointerCancel={() => inputSetRelease(true)}
        >
          Set
        </button>
      </div>
      <div class="fx-strip-body">
        <div class="fx-strip-controls">
          <N k="filterIn" min={-24} max={24} step={0.5} unit="dB" />
        </div>
        <div class="fx-meter">
          <div class="fx-meter-fill" style={{ height: pct + "%", background: meterColour(pct, { ...look, clipIndicator: false, clipLit: false, limit: false }) }} />
        </div>
      </div>
    </div>
  );
}

export function FxPanel(props: { presetBar?: ComponentChildren }) {
  const s = fxState.value;
  const v = fxValues.value;
  const f = fxFiles.value;
  // The zoom is taken from the window's size at every render (opening the panel renders it), and a
  // resize renders again: a size that arrived before the listener (the page starts in a hidden
  // window whose web view has no size yet) can never leave a stale zoom behind.
  const [, setResized] = useState(0);
  const zoom = fxZoom(window.innerWidth, window.innerHeight);
  const [made, setMade] = useState(false);
  useLayoutEffect(() => {
    const onResize = () => setResized((n) => n + 1);
    window.addEventListener("resize", onResize);
    setInputGainSource(() => num("filterIn"));
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useEffect(() => {
    if (!s.open) return;
    startMeterPoll();
    return stopMeterPoll;
  }, [s.open]);
  useEffect(() => {
    // The controls are created at the first opening and kept; each sends its value once then.
    if (s.open && !made) {
      setMade(true);
      sendCreatedControls();
    }
  }, [s.open, made]);
  if (!made && !s.open) return null;
  const strip = (name: string) => STRIPS.find((x) => x.name === name)!;
  const pedal = drivesPedal();
  const db6 = { min: -6, max: 6, display: formatToneDb };
  const amp = (
    <Strip def={strip("AMP")}>
      <FileRow label="Head:" kind="nam" name={f.namName} />
      <FileRow label="Cab:" kind="ir" name={f.irName} />
      {pedal ? <K k="pedalGain" label="Drive" min={0} max={1} step={0.01} /> : <K k="gainKnob" label="Drive" min={1} max={10} step={0.1} display={(x) => x.toFixed(1)} />}
      <button class="fx-toggle fx-control" onClick={() => changeParam("namPostFx", !v.namPostFx)}>
        {v.namPostFx ? "POST FX" : "PRE FX"}
      </button>
    </Strip>
  );
  const chosen = reverbChosenSec();
  return (
    <div class="fx-overlay" style={{ display: s.open ? "flex" : "none" }} role="dialog" aria-label="output fx" data-testid="fx-panel" onClick={(e) => e.target === e.currentTarget && closeFxPanel()}>
      <div class="fx-content" style={{ zoom: String(zoom) }}>
        <button class="fx-close" aria-label="close output fx" onClick={closeFxPanel}>
          ×
        </button>
        <div class="fx-row">
          {props.presetBar}
          <button class={"fx-bypass-all" + (bypassAllOn.value ? " on" : "")} data-testid="fx-bypass-all" onClick={() => void setBypassAll(!bypassAllOn.value)}>
            BYPASS ALL
          </button>
          <InputStrip />
          <Strip def={strip("TONE")} wide>
            <K k="lowCut" label="LoCut" min={0} max={1} display={formatCut} />
            <K k="highCut" label="HiCut" min={0} max={1} reversed display={formatCut} />
            <K k="eq3Lo" label="Lo" {...db6} />
            <K k="eq3Mid" label="Mid" {...db6} />
            <K k="eq3Hi" label="Hi" {...db6} />
          </Strip>
        </div>
        <div class="fx-row">
          {!v.namPostFx && amp}
          <Strip def={strip("DEL")}>
            <div class="fx-buttons fx-control">
              {DELAY_NOTES.map((n) => (
                <button key={n.value} class={"fx-choice" + (v.delayNote === n.value ? " on" : "")} onClick={() => changeParam("delayNote", n.value)}>
                  {n.label}
                </button>
              ))}
            </div>
            <button class={"fx-toggle fx-control" + (v.delayPingPong ? " on" : "")} onClick={() => changeParam("delayPingPong", !v.delayPingPong)}>
              PingPong
            </button>
            <K k="delayFb" label="Feedback" min={v.delayPingPong ? 0.3 : 0} max={1} />
            <K k="delayMix" label="Mix" min={0} max={1} />
          </Strip>
          <Strip def={strip("REV")}>
            <FileRow kind="reverb" name={f.reverbName} />
            <N k="reverbPredelayMs" min={0} max={150} step={1} unit="ms" />
            <K k="reverbWet" label="Wet" min={0} max={1} />
            {v.reverbType === "algo" ? (
              <K k="reverbRegen" label="Regen" min={0} max={0.5} />
            ) : (
              <>
                <K k="reverbTailLo" label="Lo" min={-6} max={6} step={0.5} display={formatToneDb} />
                <K k="reverbTailMid" label="Mid" min={-6} max={6} step={0.5} display={formatToneDb} />
                <K k="reverbTailHi" label="Hi" min={-6} max={6} step={0.5} display={formatToneDb} />
                {f.reverbFullSec !== undefined && chosen !== undefined && (
                  <NumberField
                    testId="fx-reverbLenSec"
                    value={chosen}
                    min={0.1}
                    max={Math.round(f.reverbFullSec * 100) / 100}
                    step={0.1}
                    resetTo={chosen}
                    display={formatNumber(chosen, 0.1) + "s"}
                    onChange={(x) => changeParam("reverbLenSec", x)}
                  />
                )}
              </>
            )}
          </Strip>
          {v.namPostFx && amp}
        </div>
        <div class="fx-row">
          <Strip def={strip("Squash")} wide>
            <N k="ottCompDown" label="CompDown" min={0} max={100} step={1} unit="%" />
            <N k="ottCompUp" label="CompUp" min={0} max={100} step={1} unit="%" />
            <N k="ottLo" label="Lo" min={-24} max={24} step={0.5} unit="dB" />
            <N k="ottMid" label="Mid" min={-24} max={24} step={0.5} unit="dB" />
            <N k="ottHi" label="Hi" min={-24} max={24} step={0.5} unit="dB" />
            <span class="fx-number-label">X-Over</span>
            <N k="ottLowMidFreq" min={40} max={2000} step={10} display={formatCrossover} />
            <N k="ottMidHighFreq" min={500} max={10000} step={50} display={formatCrossover} />
          </Strip>
          <Strip def={strip("Limit")}>
            <div class="fx-buttons fx-control">
              <button class={"fx-choice" + (v.limiterType === "tapehack2" ? " on" : "")} onClick={() => changeParam("limiterType", "tapehack2")}>
                Tape
              </button>
              <button class={"fx-choice" + (v.limiterType === "mastering2" ? " on" : "")} onClick={() => changeParam("limiterType", "mastering2")}>
                Modern
              </button>
            </div>
            {v.limiterType === "tapehack2" ? (
              <K k="limiterTapeDrive" label="Drive" min={0} max={1} />
            ) : (
              <K k="modernDrivePct" label="Drive" min={0} max={100} step={1} />
            )}
            <K k="shaperBoost" label="Boost" min={0} max={1} />
          </Strip>
        </div>
      </div>
    </div>
  );
}
