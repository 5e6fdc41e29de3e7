from orvanta.sdk.engines.expression import Expression
