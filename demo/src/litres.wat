;; The help page's level table: litres in the tank T-101 (200 L when full) at a level in per cent.
;; Built with wabt's `wat2wasm src/litres.wat -o Plc/help/litres.wasm` (docs/demo.md).
(module
  (func (export "litres") (param $percent f64) (result f64)
    local.get $percent
    f64.const 2
    f64.mul))
